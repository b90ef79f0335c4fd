#include "table.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>

#include "column_index.h"
#include "cursor.h"
#include "devicedb/short_names.h"
#include "settings.h"
#include "win/file.h"
#include "win/file_space.h"
#include "win/folder_entries.h"
#include "win/utf.h"

namespace talmo::devicedb {

namespace {

std::u16string toU16(std::int64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

constexpr char16_t kDeletedTag[] = u"DELETED";
constexpr char16_t kCrcTag[] = u"CRC";

DeviceLimits usableLimits(DeviceLimits limits) {
    if (!capacityUsable(limits.maxRecords, limits.columnSlots)) {
        limits.maxRecords = 0;
        limits.columnSlots = 0;
    }
    return limits;
}

bool isTypeLetter(char16_t letter) {
    return letter == u'C' || letter == u'N' || letter == u'D' || letter == u'B' || letter == u'U';
}

void storePath(std::uint8_t* p, const PathField& field) {
    for (int i = 0; i < kPathUnits; ++i) {
        storeU16(p + 2 * i, field.units[i]);
    }
}

void loadPath(const std::uint8_t* p, PathField* field) {
    for (int i = 0; i < kPathUnits; ++i) {
        field->units[i] = static_cast<char16_t>(loadU16(p + 2 * i));
    }
}

// Creates the folder and every missing parent; true when it exists afterwards.
// Makes a folder and forces its new name to the disk, so that the files later written in it
// cannot outlive the folder itself in an unplug.
bool makeFolder(const std::u16string& path) {
    if (!createFolder(path)) {
        return false;
    }
    const auto pos = path.rfind(u'\\');
    return pos == std::u16string::npos || syncFolder(path.substr(0, pos + 1));
}

bool createFolderPath(const std::u16string& path) {
    const auto pos = path.rfind(u'\\');
    if (pos != std::u16string::npos && path != u"\\" && path != u"\\\\") {
        createFolderPath(path.substr(0, pos));
    }
    if (path.empty()) {
        return true;
    }
    if (!isFolder(path)) {
        return makeFolder(path);
    }
    return true;
}

// The device-side form of a PC-side folder: without its drive ("E:\").
std::u16string deviceSideOf(const std::u16string& pcFolder) {
    if (pcFolder.size() >= 2 && pcFolder[1] == u':') {
        std::u16string rest = pcFolder.substr(2);
        while (!rest.empty() && rest.front() == u'\\') {
            rest.erase(0, 1);
        }
        return rest;
    }
    return pcFolder;
}

// A quick 64-bit digest of the header block (not a defence against a deliberate forgery: the
// mark only spares the checks of a set this engine left whole).
std::uint64_t digest(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull;
    constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
    const auto round = [](std::uint64_t acc, std::uint64_t word) {
        acc += word * kP2;
        acc = (acc << 31) | (acc >> 33);
        return acc * kP1;
    };
    std::uint64_t lane[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            std::uint64_t word;
            std::memcpy(&word, p + i + 8 * k, 8);
            lane[k] = round(lane[k], word);
        }
    }
    std::uint64_t h = n;
    for (auto v : lane) {
        h = round(h ^ v, v);
    }
    for (; i < n; ++i) {
        h = round(h, p[i]);
    }
    return h ^ (h >> 29);
}

std::string hexOf(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

// ---- Construction
// --------------------------------------------------------------------------------

PCDeviceTable::PCDeviceTable(std::u16string deviceKey)
    : PCDeviceTable(deviceKey, readDeviceLimits(deviceKey)) {}

PCDeviceTable::PCDeviceTable(std::u16string deviceKey, const DeviceLimits& limits)
    : deviceKey_(std::move(deviceKey)), limits_(usableLimits(limits)) {
    const auto n = static_cast<std::size_t>(limits_.maxRecords);
    const auto c = static_cast<std::size_t>(limits_.columnSlots);
    columns_.resize(c);
    columnOffsets_.resize(c);
    valueOffsets_.resize(n * c);
    recordStarts_.resize(n + 1);
}

PCDeviceTable::~PCDeviceTable() {
    closeDataFile();
    releaseColumnMap();
}

int PCDeviceTable::release() {
    delete this;
    return 0;
}

void PCDeviceTable::zeroHeader() {
    reserved0_ = reserved4_ = reserved520_ = 0;
    dataPath_.assign(u"");
    headerPath_.assign(u"");
    recordLength_ = usedRecordCount_ = deletedRecordCount_ = columnCount_ = 0;
    std::fill(columns_.begin(), columns_.end(), DeviceColumnRecord{});
    reservedBlock_.fill(0);
    std::fill(columnOffsets_.begin(), columnOffsets_.end(), 0);
    dataSize_ = 0;
    std::fill(valueOffsets_.begin(), valueOffsets_.end(), 0);
    std::fill(recordStarts_.begin(), recordStarts_.end(), 0);
}

void PCDeviceTable::setNames(const std::u16string& name, const std::u16string& pcFolder,
                             const std::u16string& deviceFolder) {
    pcFolder_ = withBackslash(pcFolder);
    deviceFolder_ = withBackslash(deviceFolder);
    databaseFileNames(name, &headerFileName_, &baseName_);
}

// ---- Header block
// --------------------------------------------------------------------------------

std::vector<std::uint8_t> PCDeviceTable::serializeHeader() const {
    const int c = limits_.columnSlots;
    const int n = limits_.maxRecords;
    std::vector<std::uint8_t> b(static_cast<std::size_t>(headerSize(n, c)), 0);
    std::uint8_t* p = b.data();
    storeI32(p + 0, 0);  // always written 0
    storeI32(p + 4, reserved4_);
    storePath(p + kOffDataPath, dataPath_);
    storeI32(p + kOffReserved520, reserved520_);
    storePath(p + kOffHeaderPath, headerPath_);
    storeI32(p + kOffRecordLength, recordLength_);
    storeI32(p + kOffUsedRecordCount, usedRecordCount_);
    storeI32(p + kOffDeletedRecordCount, deletedRecordCount_);
    storeI32(p + kOffColumnCount, columnCount_);
    std::uint8_t* q = p + kFixedHeaderBytes;
    for (const auto& col : columns_) {
        storeI32(q + 0, col.tagId);
        storeI32(q + 4, col.typeCode);
        storeI32(q + 8, col.width);
        storeI32(q + 12, col.param1);
        storeI32(q + 16, col.param2);
        storeI32(q + 20, col.indexed);
        storeI32(q + 24, col.caseSensitive);
        storeI32(q + 28, col.reserved);
        storePath(q + 32, col.indexPath);
        q += kColumnRecordBytes;
    }
    std::memcpy(q, reservedBlock_.data(), reservedBlock_.size());
    q += reservedBlock_.size();
    for (auto v : columnOffsets_) {
        storeI32(q, v);
        q += 4;
    }
    storeI32(q, dataSize_);
    q += 4;
    if constexpr (std::endian::native == std::endian::little) {
        if (!valueOffsets_.empty()) {
            std::memcpy(q, valueOffsets_.data(), valueOffsets_.size() * 2);
        }
        q += valueOffsets_.size() * 2;
        std::memcpy(q, recordStarts_.data(), recordStarts_.size() * 4);
        return b;
    }
    for (auto v : valueOffsets_) {
        storeU16(q, v);
        q += 2;
    }
    for (auto v : recordStarts_) {
        storeI32(q, v);
        q += 4;
    }
    return b;
}

bool PCDeviceTable::parseHeader(const std::vector<std::uint8_t>& block) {
    if (static_cast<std::int64_t>(block.size()) !=
        headerSize(limits_.maxRecords, limits_.columnSlots)) {
        return false;
    }
    const std::uint8_t* p = block.data();
    reserved0_ = loadI32(p + 0);
    reserved4_ = loadI32(p + 4);
    loadPath(p + kOffDataPath, &dataPath_);
    reserved520_ = loadI32(p + kOffReserved520);
    loadPath(p + kOffHeaderPath, &headerPath_);
    recordLength_ = loadI32(p + kOffRecordLength);
    usedRecordCount_ = loadI32(p + kOffUsedRecordCount);
    deletedRecordCount_ = loadI32(p + kOffDeletedRecordCount);
    columnCount_ = loadI32(p + kOffColumnCount);
    const std::uint8_t* q = p + kFixedHeaderBytes;
    for (auto& col : columns_) {
        col.tagId = loadI32(q + 0);
        col.typeCode = loadI32(q + 4);
        col.width = loadI32(q + 8);
        col.param1 = loadI32(q + 12);
        col.param2 = loadI32(q + 16);
        col.indexed = loadI32(q + 20);
        col.caseSensitive = loadI32(q + 24);
        col.reserved = loadI32(q + 28);
        loadPath(q + 32, &col.indexPath);
        q += kColumnRecordBytes;
    }
    std::memcpy(reservedBlock_.data(), q, reservedBlock_.size());
    q += reservedBlock_.size();
    for (auto& v : columnOffsets_) {
        v = loadI32(q);
        q += 4;
    }
    dataSize_ = loadI32(q);
    q += 4;
    // The two large tables are most of the header: copied whole where the host's byte order is
    // the file's.
    if constexpr (std::endian::native == std::endian::little) {
        if (!valueOffsets_.empty()) {
            std::memcpy(valueOffsets_.data(), q, valueOffsets_.size() * 2);
        }
        q += valueOffsets_.size() * 2;
        std::memcpy(recordStarts_.data(), q, recordStarts_.size() * 4);
        return true;
    }
    for (auto& v : valueOffsets_) {
        v = loadU16(q);
        q += 2;
    }
    for (auto& v : recordStarts_) {
        v = loadI32(q);
        q += 4;
    }
    return true;
}

// Everything read from the player's disk is checked before it is used as a size, an offset or a
// file name: a damaged set is not opened.
bool PCDeviceTable::validateLoadedHeader() const {
    if (columnCount_ < 0 || columnCount_ > limits_.columnSlots || usedRecordCount_ < 0 ||
        usedRecordCount_ > limits_.maxRecords || deletedRecordCount_ < 0 ||
        deletedRecordCount_ > usedRecordCount_ || dataSize_ < -1) {
        return false;
    }
    for (int p = 0; p < columnCount_; ++p) {
        const auto& col = columns_[p];
        if (col.width < 0 || col.width > kMaxRecordBytes) {
            return false;
        }
        if (col.indexed != 0) {
            const auto path = col.indexPath.text();
            if (!isPlainRelativePath(path) || !isPlainFileName(leafName(path))) {
                return false;
            }
        }
    }
    const auto data = dataPath_.text();
    return isPlainRelativePath(data) && isPlainFileName(leafName(data));
}

bool PCDeviceTable::validateRecords() const {
    const int c = limits_.columnSlots;
    const std::int64_t dataSize = dataSize_ == -1 ? 0 : dataSize_;
    if (recordStarts_[0] != 0) {
        return false;
    }
    for (int r = 0; r < usedRecordCount_; ++r) {
        const std::int64_t start = recordStarts_[r];
        const std::int64_t end = recordStarts_[r + 1];
        const std::int64_t length = end - start;
        if (length < kRecordPrefixBytes || length > kMaxRecordBytes || end > dataSize) {
            return false;
        }
        std::int64_t previous = kRecordPrefixBytes;
        for (int k = 0; k < columnCount_; ++k) {
            const std::int64_t o = valueOffsets_[static_cast<std::size_t>(r) * c + k];
            if (o < previous || o > length) {
                return false;
            }
            previous = o;
        }
    }
    return recordStarts_[usedRecordCount_] == dataSize;
}

bool PCDeviceTable::writeHeader() {
    return commit(true);
}

bool PCDeviceTable::commit(bool withHeader) {
    // Held records and marks always go with a header that counts them.
    withHeader = withHeader || hasHeldData();
    if (withHeader) {
        open_ = false;
    }
    if (headerFileName_.empty() || !beginChange()) {
        return false;
    }
    sound_ = false;
    const std::u16string headerPath = pcFolder_ + headerFileName_;
    const bool dataChanges = hasHeldData();
    // The data file takes the clusters its new records need first, as zeros, forced in a step of
    // their own before anything of the commit is written: a cut there leaves at worst a file
    // longer than its header counts (cut back at the next open, as records past the count are),
    // the records then land in clusters whose chain and size are already on the disk, and a
    // driver that meets a broken chain in that growth (damage no read to the file's size sees)
    // refuses it before the commit wrote anything.
    if (dataFile_ && !pendingAppends_.empty()) {
        const std::int64_t end = pendingStart_ + static_cast<std::int64_t>(pendingAppends_.size());
        if (!dataFile_->takeSpaceFor(end, talmo::fs::growthNoteOf(pcFolder_))) {
            const DWORD cause = GetLastError();
            dataFile_->truncate(pendingStart_);
            SetLastError(cause ? cause : ERROR_WRITE_FAULT);
            return false;
        }
    }
    // New files are written aside: on the computer where its volume is the player's, else beside
    // the live files.
    const std::u16string aside = asideFolder();
    const auto asidePath = [&](const std::u16string& leaf) {
        return aside.empty() ? pcFolder_ + leaf + kNewFileSuffix : aside + leaf;
    };
    struct Replacement {
        PCColumnIndex* index;  // null for the header
        std::u16string path;
        std::u16string aside;
        const std::vector<std::uint8_t>* bytes;  // what it puts in place
    };
    std::vector<Replacement> replacements;
    std::vector<std::u16string> dropped;  // index files that could not be made anew
    std::vector<std::unique_ptr<StreamFile>> written;
    const auto discard = [&] {
        written.clear();
        for (const auto& r : replacements) {
            deleteFile(r.aside);
        }
    };
    // A failed step's own error goes to the caller, not what the clean-up after it met: a new
    // file the step had already renamed answers "not found" to its removal, and a removal that
    // works clears the last error.
    const auto failed = [&] {
        const DWORD cause = GetLastError();
        discard();
        SetLastError(cause ? cause : ERROR_WRITE_FAULT);
        return false;
    };
    const auto writeAside = [&](const std::u16string& path,
                                const std::vector<std::uint8_t>& bytes) {
        auto f = StreamFile::open(path, "w+b");
        if (!f || (!bytes.empty() && !f->write(bytes.data(), bytes.size()))) {
            f.reset();
            deleteFile(path);
            return false;
        }
        f->startWriteback();
        written.push_back(std::move(f));
        return true;
    };
    // Everything that can be made away from the live files first, so that the live steps follow
    // one another as closely as they can. Each index file keeps its one name: it is replaced
    // whole by a rename, before the header (see the live steps below).
    bool indexesOk = true;
    struct Prepared {
        PCColumnIndex* index;
        std::u16string path;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Prepared> prepared;
    for (auto& index : indexes_) {
        if (!index->needsSave()) {
            continue;
        }
        std::u16string path;
        std::vector<std::uint8_t> bytes;
        bool changed = false;
        if (!index->prepareSave(&path, &bytes, &changed)) {
            indexesOk = false;
            continue;
        }
        if (changed) {
            prepared.push_back({index.get(), std::move(path), std::move(bytes)});
        }
    }
    std::vector<std::uint8_t> block;
    if (withHeader) {
        block = serializeHeader();
    }
    // Beside the live files, every name this commit makes there (the new files, the undo record
    // where the computer has no store for it) fits in the folder before anything is written: a
    // folder grown in the step that writes the new files could be cut with its new cluster free.
    if (aside.empty()) {
        std::vector<std::u16string> names;
        for (const auto& p : prepared) {
            names.push_back(leafName(p.path) + kNewFileSuffix);
        }
        if (withHeader) {
            names.push_back(headerFileName_ + kNewFileSuffix);
        }
        if (dataChanges) {
            names.push_back(baseName_ + kUndoSuffix);
        }
        if (!makeRoomFor(pcFolder_, names)) {
            return false;
        }
    }
    OrderedReplacement indexOrder;
    for (auto& p : prepared) {
        const std::u16string a = asidePath(leafName(p.path));
        if (!writeAside(a, p.bytes) || !indexOrder.add(a, p.path)) {
            deleteFile(a);
            dropped.push_back(p.path);
            indexesOk = false;
            continue;
        }
        replacements.push_back({p.index, p.path, a, &p.bytes});
    }
    OrderedReplacement headerOrder;
    if (withHeader) {
        const std::u16string path = asidePath(headerFileName_);
        if (!writeAside(path, block) || !headerOrder.add(path, headerPath)) {
            deleteFile(path);
            return failed();
        }
        replacements.push_back({nullptr, headerPath, path, &block});
    }
    std::vector<StreamFile*> files;
    for (const auto& f : written) {
        files.push_back(f.get());
    }
    if (!syncTogether(files)) {
        return failed();
    }
    closeTogether(written);
    // What undoes this commit's changes to the data file, should it stop before its header is in
    // place: kept on the computer until the header is, beside the set where the computer has no
    // settings store for it.
    const std::u16string undoFile = pcFolder_ + baseName_ + kUndoSuffix;
    bool undoBeside = false;
    if (dataChanges) {
        std::string undo;
        if (!undoText(block, &undo)) {
            return failed();
        }
        if (!storeUndoRecord(headerPath, undo)) {
            undoBeside = true;
            if (!writeForcedFile(undoFile, undo.data(), undo.size())) {
                return failed();
            }
        }
    }
    // The files being replaced stay open until their renames are on the disk, so that a rename
    // does not wait for the old file's space to be given back.
    std::vector<std::unique_ptr<StreamFile>> replaced;
    for (const auto& r : replacements) {
        if (auto f = StreamFile::open(r.path, "rb")) {
            replaced.push_back(std::move(f));
        }
    }
    // Every index file the header names, not only those this commit replaces: one it leaves
    // alone (an unknown tag, a column past one without width, an index that could not be saved)
    // would hold the old marks at the very size the header counts.
    const auto cutNamedIndexFiles = [&] {
        if (pendingWords_.empty()) {
            return true;
        }
        std::vector<std::u16string> paths;
        for (int p = 0; p < columnCount_; ++p) {
            if (columns_[p].indexed == 0) {
                continue;
            }
            const std::u16string leaf = leafName(columns_[p].indexPath.text());
            const std::u16string path = pcFolder_ + leaf;
            // A damaged header may name the set's other files: those are never cut. Names are
            // compared as the player's volume finds them, without regard to case.
            const auto same = [&](std::u16string_view other) { return equalNoCase(leaf, other); };
            if (!same(headerFileName_) && !same(leafName(dataPath_.text())) &&
                std::none_of(paths.begin(), paths.end(), [&](const std::u16string& known) {
                    return equalNoCase(known, path);
                })) {
                paths.push_back(path);
            }
        }
        return emptyNonEmpty(paths);
    };
    // The live steps, in the one order that leaves a reader (the player's, which rebuilds an
    // index file whose size is not the header's count of records times 12, or ours, which also
    // compares the entries) a whole commit or a state that rebuild repairs:
    // 0. the index files this commit could not write removed (a stale index is worse than none,
    //    and worst at the size its header counts), the folder forced; when marks of records the
    //    header counts change, each index file the header names cut to nothing, forced: until
    //    step 2 (or for good, where the commit does not replace it) it would otherwise hold the
    //    old marks at the size the old header counts, beside the new marks in the data file;
    // 1. the records and marks the header will count, forced;
    // 2. the index files put in place, each renamed whole over its own name; the folder forced;
    // 3. the header, renamed whole over its name; the folder forced.
    // Until step 3, the header on disk is the old one. An index file is then the old one (no mark
    // changed: it agrees with the old header and data), missing or cut (rebuilt), or one of step
    // 2: either one entry per record of this commit, more than the old header counts (a wrong
    // size: rebuilt), or, when the commit added no record, exactly the old count's entries with
    // the marks of step 1, which are already in the data file: it agrees with the data. No index
    // file is put in place after its header, so that the same-size index file of a commit that
    // only changed marks is never an older one. (A commit stopped before step 3 and undone at
    // the next open gets its old marks back: that undo cuts every index file first.)
    if (!dropped.empty()) {
        for (const auto& path : dropped) {
            deleteFile(path);
            forgetFile(path);
        }
        if (!syncFolder(pcFolder_)) {
            return failed();
        }
    }
    if (!cutNamedIndexFiles() || !flushAppends() || (dataFile_ && !dataFile_->syncData())) {
        return failed();
    }
    if (marksWrittenHook_ && dataChanges) {
        marksWrittenHook_();
    }
    const std::size_t indexCount = replacements.size() - (withHeader ? 1 : 0);
    // Each run's renames are on the disk when it returns, or it answers 0: the index files before
    // the header, which goes in its own step last (it is what makes the set the new one), and
    // never after index files that may not be on the disk.
    std::size_t placed = indexOrder.run();
    if (placed == indexCount && withHeader) {
        placed += headerOrder.run();
    }
    const DWORD runFailure = placed < replacements.size() ? GetLastError() : 0;
    // A rename that failed may still have taken place: only what is known in place is kept.
    for (std::size_t k = 0; k < replacements.size(); ++k) {
        if (k < placed) {
            knowFile(replacements[k].path, talmo::fs::ByteBuffer(replacements[k].bytes->begin(),
                                                                 replacements[k].bytes->end()));
        } else {
            forgetFile(replacements[k].path);
        }
    }
    for (std::size_t k = 0; k < std::min(placed, indexCount); ++k) {
        replacements[k].index->markSaved();
    }
    for (std::size_t k = placed; k < replacements.size(); ++k) {
        deleteFile(replacements[k].aside);
        if (replacements[k].index) {
            indexesOk = false;
        }
    }
    if (placed < replacements.size()) {
        // The header on disk is the old one; what was placed is of this commit or of the size
        // rule's kind, and the undo record stays for the next open.
        if (withHeader) {
            open_ = false;
        }
        SetLastError(runFailure ? runFailure : ERROR_WRITE_FAULT);
        return false;
    }
    if (withHeader) {
        diskHeaderDigest_ = hexOf(digest(block.data(), block.size()));
    }
    // Saved means on the disk: each run flushed its renames, and a flush that failed stopped the
    // commit above. A save that replaced nothing costs no flush.
    replaced.clear();
    // The data file's growth, noted before it, is followed by its commit on the disk now: its
    // note goes (unforced: one a cut keeps names a chain that already ends at the size).
    if (dataFile_ && dataChanges) {
        dataFile_->settleGrowth(talmo::fs::growthNoteOf(pcFolder_));
    }
    if (dataChanges) {
        if (undoBeside) {
            deleteFile(undoFile);
        } else {
            dropUndoRecord(headerPath);
        }
    }
    if (withHeader) {
        open_ = true;
        headerChanged_ = false;
    }
    sound_ = indexesOk;
    return true;
}

std::u16string PCDeviceTable::asideFolder() {
    if (!asideChecked_) {
        asideChecked_ = true;
        asideFolder_ = privateFolderOnVolumeOf(pcFolder_);
        if (!asideFolder_.empty()) {
            asideFolder_ = withBackslash(asideFolder_);
        }
    }
    return asideFolder_;
}

void PCDeviceTable::dropAsideFolder() {
    if (!asideFolder_.empty()) {
        removeFolderTree(asideFolder_.substr(0, asideFolder_.size() - 1));
    }
    asideFolder_.clear();
    asideChecked_ = false;
}

// "talmo device database undo", the digest of the header the commit writes, "from" and the digest
// of the header on disk when it began, the data size before it, one line "offset word" for each
// DELETED word it changes with the word it replaces, "end".
bool PCDeviceTable::undoText(const std::vector<std::uint8_t>& header, std::string* text) {
    *text = std::string(kUndoTitle) + "\n" + hexOf(digest(header.data(), header.size())) +
            "\nfrom " + diskHeaderDigest_ + "\n" + std::to_string(pendingStart_) + "\n";
    for (const auto& [offset, word] : pendingWords_) {
        std::uint8_t old[4];
        if (!dataFile_ || !dataFile_->seek(offset) || !dataFile_->read(old, sizeof old)) {
            return false;
        }
        *text += std::to_string(offset) + " " + std::to_string(loadI32(old)) + "\n";
    }
    *text += "end\n";
    return true;
}

bool PCDeviceTable::undoInterruptedCommit(const std::vector<std::uint8_t>& header) {
    const std::u16string headerPath = pcFolder_ + headerFileName_;
    // Beside the set on the player where the computer had no settings store for it, as engines
    // before this one always left it.
    const std::u16string legacyPath = pcFolder_ + baseName_ + kUndoSuffix;
    std::string text;
    bool found = readUndoRecord(headerPath, &text);
    const bool legacy = !found && fileExists(legacyPath);
    if (legacy) {
        auto f = StreamFile::open(legacyPath, "rb");
        const std::int64_t size = f ? f->size() : -1;
        if (size > 0 && size <= (1 << 24)) {
            text.assign(static_cast<std::size_t>(size), '\0');
            found = f->read(text.data(), text.size());
        }
    }
    if (!found && !legacy) {
        return true;
    }
    std::istringstream in(text);
    std::string title;
    std::string headerDigest;
    std::string fromLine;
    std::int64_t dataBefore = -1;
    std::vector<std::pair<std::int64_t, std::int32_t>> words;
    bool whole =
        found && std::getline(in, title) && title == kUndoTitle && std::getline(in, headerDigest);
    // A record of this engine names the header its commit began from.
    const bool named = whole && in.peek() == 'f';
    if (named) {
        whole = std::getline(in, fromLine) && fromLine.rfind("from ", 0) == 0;
    }
    whole = whole && static_cast<bool>(in >> dataBefore);
    std::string word;
    while (whole && in >> word && word != "end") {
        std::int64_t offset = -1;
        std::int32_t value = 0;
        try {
            offset = std::stoll(word);
        } catch (...) {
            whole = false;
            break;
        }
        if (!(in >> value)) {
            whole = false;
        }
        words.emplace_back(offset, value);
    }
    whole = whole && word == "end";
    const std::int64_t committed = dataSize_ == -1 ? 0 : dataSize_;
    const std::string onDisk = hexOf(digest(header.data(), header.size()));
    // A record cut short was written before the data was touched; one whose header is in place
    // belongs to a finished commit; one that began from another header or data size is not this
    // set's.
    const bool stopped = named ? fromLine.substr(5) == onDisk : headerDigest != onDisk;
    if (whole && stopped && dataBefore == committed) {
        if (!beginChange()) {
            return false;
        }
        // The stopped commit may have put in place index files with its marks, of the very size
        // the header on disk counts: once the old marks are back they would be stale and a
        // reader that goes by the size would keep them. Each is cut to nothing first, forced,
        // so that every state from here on holds index files of the wrong size, which any
        // reader rebuilds (the repair after this undo rewrites them).
        if (!words.empty() && !cutIndexFiles()) {
            return false;
        }
        forgetKnownFiles();
        const std::int64_t now = dataFile_->size();
        if (now > committed && !dataFile_->truncate(committed)) {
            return false;
        }
        for (const auto& [offset, value] : words) {
            std::uint8_t bytes[4];
            storeI32(bytes, value);
            if (offset < 0 || offset + 4 > committed || !dataFile_->seek(offset) ||
                !dataFile_->write(bytes, sizeof bytes)) {
                return false;
            }
        }
        if (!dataFile_->sync()) {
            return false;
        }
        if (undoneHook_) {
            undoneHook_();
        }
        debugLog(getDataFileName() + u": a commit stopped before its header was undone (" +
                 toU16(now - committed) + u" bytes, " +
                 toU16(static_cast<std::int64_t>(words.size())) + u" marks)");
    }
    if (legacy) {
        return deleteFile(legacyPath) && syncFolder(pcFolder_);
    }
    return dropUndoRecord(headerPath);
}

bool PCDeviceTable::cutIndexFiles() {
    std::vector<std::u16string> paths;
    for (int p = 0; p < columnCount_; ++p) {
        if (columns_[p].indexed == 0 || usedRecordCount_ == 0) {
            continue;
        }
        paths.push_back(pcFolder_ + leafName(columns_[p].indexPath.text()));
    }
    return emptyNonEmpty(paths);
}

// Each of `paths` that exists and holds anything emptied, replaced by an empty file (see
// emptyFilesThrough): cut in place, a file's clusters would be free while its entry on the disk
// still names them.
bool PCDeviceTable::emptyNonEmpty(const std::vector<std::u16string>& paths) {
    std::vector<std::u16string> full;
    for (const auto& path : paths) {
        std::int64_t size = 0;
        std::uint64_t time = 0;
        if (fileStamp(path, &size, &time) && size != 0 &&
            std::find(full.begin(), full.end(), path) == full.end()) {
            full.push_back(path);
        }
    }
    for (const auto& path : full) {
        forgetFile(path);
    }
    return full.empty() || emptyFilesThrough(full, asideFolder());
}

bool PCDeviceTable::beginChange() {
    if (secondNames_) {
        SetLastError(ERROR_DISK_CORRUPT);
        return false;
    }
    if (markRemoved_) {
        return true;
    }
    if (!dropCleanMark(pcFolder_ + headerFileName_)) {
        return false;
    }
    markRemoved_ = true;
    markCurrent_ = false;
    return true;
}

bool PCDeviceTable::describeFiles(std::span<const std::uint8_t> header, std::string* text) {
    // The header and the index files by their content; the data file, which only changes with
    // the header in a whole set, by its size and time.
    struct Entry {
        std::u16string name;
        bool content;
    };
    std::vector<Entry> files{{leafName(dataPath_.text()), false}};
    for (int p = 0; p < columnCount_; ++p) {
        if (columns_[p].indexed != 0) {
            files.push_back({leafName(columns_[p].indexPath.text()), true});
        }
    }
    *text = "talmo device database, closed whole\nheader " +
            hexOf(digest(header.data(), header.size())) + "\n";
    for (const auto& file : files) {
        std::int64_t size = 0;
        std::uint64_t time = 0;
        const std::u16string path = pcFolder_ + file.name;
        if (file.name.empty() || !fileStamp(path, &size, &time)) {
            return false;
        }
        std::string line;
        for (char16_t u : file.name) {
            line += u < 0x80 ? static_cast<char>(u) : '?';
        }
        line.append(" ").append(std::to_string(size)).append(" ").append(std::to_string(time));
        if (file.content) {
            const auto bytes = setFileContent(path);
            if (!bytes || static_cast<std::int64_t>(bytes->size()) != size) {
                return false;
            }
            line.append(" ").append(hexOf(digest(bytes->data(), bytes->size())));
        }
        text->append(line).append("\n");
    }
    return true;
}

bool PCDeviceTable::cleanMarkMatches(const std::vector<std::uint8_t>& header) {
    std::string stored;
    std::string expected;
    return readCleanMark(pcFolder_ + headerFileName_, &stored) &&
           describeFiles(header, &expected) && expected == stored;
}

void PCDeviceTable::writeCleanMark() {
    if (!sound_ || markCurrent_ || !dataFile_ || headerFileName_.empty()) {
        return;
    }
    // The header as it is on disk: the mark vouches for the files, not for the table in memory.
    const auto block = setFileContent(pcFolder_ + headerFileName_);
    const std::int64_t expected = headerSize(limits_.maxRecords, limits_.columnSlots);
    if (!block || static_cast<std::int64_t>(block->size()) != expected) {
        return;
    }
    std::string text;
    if (describeFiles(*block, &text) && storeCleanMark(pcFolder_ + headerFileName_, text)) {
        markCurrent_ = true;
        markRemoved_ = false;
    }
}

bool PCDeviceTable::hasCleanMark(std::string* text) {
    std::string stored;
    return readCleanMark(pcFolder_ + headerFileName_, text ? text : &stored);
}

bool PCDeviceTable::loadHeader(std::vector<std::uint8_t>* block) {
    open_ = false;
    auto f = StreamFile::open(pcFolder_ + headerFileName_, "rb");
    if (!f) {
        return false;
    }
    const std::int64_t expected = headerSize(limits_.maxRecords, limits_.columnSlots);
    if (f->size() != expected) {
        return false;
    }
    block->resize(static_cast<std::size_t>(expected));
    if (const auto kept = f->takeWholeRead(); kept && kept->size() == block->size()) {
        std::copy(kept->begin(), kept->end(), block->begin());
    } else if (!f->read(block->data(), block->size())) {
        zeroHeader();
        return false;
    }
    f.reset();
    knowFile(pcFolder_ + headerFileName_, talmo::fs::ByteBuffer(block->begin(), block->end()));
    if (!parseHeader(*block) || !validateLoadedHeader()) {
        zeroHeader();
        return false;
    }
    open_ = true;
    // A stored record length that differs from the columns' widths is tolerated: sets made
    // before any column was added store 0.
    return true;
}

int PCDeviceTable::computedRecordLength() const {
    std::int64_t length = kRecordPrefixBytes;
    for (int p = 0; p < columnCount_; ++p) {
        length += columnByteWidth(columns_[p].typeCode, columns_[p].width);
    }
    return static_cast<int>(std::min<std::int64_t>(length, std::numeric_limits<int>::max()));
}

// ---- Open and create
// -----------------------------------------------------------------------------

bool PCDeviceTable::open(const std::u16string& name, const std::u16string& pcFolder,
                         const std::u16string& deviceFolder, int number) {
    closeDataFile();
    releaseColumnMap();
    open_ = false;
    openedClean_ = false;
    // What the volume's read kept of the set serves this open alone: a later open reads the
    // files again.
    struct Forget {
        ~Forget() { forgetWholeReads(); }
    } forget;
    if (!isPlainFileName(name)) {
        return false;
    }
    setNames(name, pcFolder, deviceFolder);
    number_ = number;
    // The header's own second name first: the repair may have left its bytes under that name.
    secondNames_ = false;
    removeLeftoverFiles(true);
    // The private folders engines killed before they could remove them are not left to pile up
    // in the user's cache: the first open of a process clears them (each new one does too).
    static std::once_flag swept;
    std::call_once(swept, [] {
        const std::u16string cache = engineCacheFolder();
        if (!cache.empty() && isFolder(cache)) {
            removeGoneEnginesFolders(cache);
        }
    });
    std::vector<std::uint8_t> block;
    if (!loadHeader(&block)) {
        return false;
    }
    diskHeaderDigest_ = hexOf(digest(block.data(), block.size()));
    const auto dataName = getDataFileName();
    if (dataName.empty()) {
        return false;
    }
    dataFile_ = StreamFile::open(pcFolder_ + dataName, "r+b");
    // A player that takes no writes (write-protected, or its volume set read-only) is still read:
    // its set opens for reading, and whatever would write to it (a repair, a commit) fails.
    if (!dataFile_ &&
        (GetLastError() == ERROR_WRITE_PROTECT || GetLastError() == ERROR_ACCESS_DENIED)) {
        dataFile_ = StreamFile::open(pcFolder_ + dataName, "rb");
    }
    if (!dataFile_) {
        return false;
    }
    // A second name on a set file's clusters is looked for first: while one stands, nothing of
    // the set is written (a repair or an undo fails the open, and every commit fails).
    removeLeftoverFiles(false);
    if (openChecks_ && (!undoInterruptedCommit(block) || !restoreCreatedIndexNames())) {
        open_ = false;
        dataFile_.reset();
        return false;
    }
    const std::int64_t size = std::max<std::int64_t>(dataFile_->size(), 0);
    const bool sizeAgrees = size == (dataSize_ == -1 ? 0 : dataSize_);
    if (!openChecks_) {
        if (!sizeAgrees || !validateRecords()) {
            open_ = false;
            dataFile_.reset();
            return false;
        }
        buildColumnMap(false, nullptr, false);
        pendingStart_ = size;
        return true;
    }
    // A set this engine left whole, untouched since: its checks would find nothing, so the
    // indexes are read from their files when first needed.
    // The digest of the header vouches for what validateRecords would find; every read stays
    // bounds-checked record by record all the same.
    if (sizeAgrees && cleanMarkMatches(block)) {
        buildColumnMap(true, nullptr, false);
        for (auto& index : indexes_) {
            index->trustFile();
        }
        pendingStart_ = size;
        sound_ = true;
        markCurrent_ = true;
        openedClean_ = true;
        return true;
    }
    if (!checkAndRepair()) {
        open_ = false;
        dataFile_.reset();
        releaseColumnMap();
        return false;
    }
    pendingStart_ = dataSize_ == -1 ? 0 : dataSize_;
    return true;
}

// A kill or an unplug in the middle of a write leaves records past the header's data size, a
// stale deleted count or stale index files. Each is repaired here in the order the engine writes
// (data, then header, then indexes), each step whole, so that a kill during a repair leaves a set
// the next open repairs the same way.
bool PCDeviceTable::checkAndRepair() {
    bool headerStale = false;
    if (!validateRecords()) {
        // A used count that disagrees with the header's own record starts: count the records
        // they describe up to the data size.
        const int counted = chainedRecordCount();
        if (counted < 0 || counted == usedRecordCount_) {
            return false;
        }
        debugLog(headerFileName_ + u": used count " + toU16(usedRecordCount_) + u" corrected to " +
                 toU16(counted));
        usedRecordCount_ = counted;
        deletedRecordCount_ = std::min(deletedRecordCount_, counted);
        if (!validateRecords()) {
            return false;
        }
        headerStale = true;
    }
    const std::int64_t committed = dataSize_ == -1 ? 0 : dataSize_;
    const std::int64_t size = dataFile_->size();
    if (size < committed) {
        return false;  // committed records are missing: real damage, left as it is
    }
    if (size > committed) {
        // Records appended after the last header write were never committed.
        forgetKnownFiles();
        if (!beginChange() || !dataFile_->truncate(committed) || !dataFile_->sync()) {
            return false;
        }
        debugLog(getDataFileName() + u": cut back " + toU16(size - committed) +
                 u" uncommitted bytes past the committed " + toU16(committed));
    }
    pendingStart_ = committed;
    DataImage image;
    if (!readDataImage(&image)) {
        return false;
    }
    // Data whose blocks never reached the disk (an unplug on a volume that wrote the file's size
    // but not its contents) reads as records of zeros: a set the header counts but does not
    // hold is damaged, never repaired into a set of empty records.
    if (!recordsAreWhole(image)) {
        debugLog(getDataFileName() + u": the records the header counts are not whole");
        return false;
    }
    const int marked = markedRecordCount(image);
    if (marked != deletedRecordCount_) {
        debugLog(headerFileName_ + u": deleted count " + toU16(deletedRecordCount_) +
                 u" corrected to " + toU16(marked));
        deletedRecordCount_ = marked;
        headerStale = true;
    }
    buildColumnMap(true, &image);
    const bool indexesStale = std::any_of(indexes_.begin(), indexes_.end(),
                                          [](const auto& index) { return index->needsSave(); });
    // One commit puts the repairs in the engine's own order: header, then index files.
    if ((headerStale || indexesStale) && !commit(headerStale)) {
        return false;
    }
    sound_ = true;
    return true;
}

int PCDeviceTable::chainedRecordCount() const {
    const std::int64_t end = dataSize_ == -1 ? 0 : dataSize_;
    int k = 0;
    while (k < limits_.maxRecords && recordStarts_[k] != end) {
        const std::int64_t length = std::int64_t{recordStarts_[k + 1]} - recordStarts_[k];
        if (length < kRecordPrefixBytes || length > kMaxRecordBytes) {
            return -1;
        }
        ++k;
    }
    return recordStarts_[k] == end ? k : -1;
}

namespace {

// Whether the n bytes (an even count) hold a zero 16-bit unit; four units at a time, as an open
// checks every text of the set.
bool hasZeroUnit(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t kLow = 0x0001000100010001ull;
    constexpr std::uint64_t kHigh = 0x8000800080008000ull;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (((w - kLow) & ~w & kHigh) != 0) {
            return true;
        }
    }
    for (; i + 2 <= n; i += 2) {
        if (p[i] == 0 && p[i + 1] == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool PCDeviceTable::recordsAreWhole(const DataImage& image) const {
    const int c = limits_.columnSlots;
    for (int r = 0; r < usedRecordCount_; ++r) {
        const std::int64_t start = recordStarts_[r];
        const std::int64_t length = std::int64_t{recordStarts_[r + 1]} - start;
        if (start < 0 || start + length > static_cast<std::int64_t>(image.bytes.size())) {
            return false;
        }
        const std::uint8_t* record = image.bytes.data() + start;
        const std::int32_t deleted = loadI32(record);
        if (deleted != 0 && deleted != 1) {
            return false;
        }
        for (int k = 0; k < columnCount_; ++k) {
            const std::int64_t from = valueOffsets_[static_cast<std::size_t>(r) * c + k];
            const std::int64_t to = k + 1 < columnCount_
                                        ? valueOffsets_[static_cast<std::size_t>(r) * c + k + 1]
                                        : length;
            if ((k == 0 && from != kRecordPrefixBytes) || from > to || to > length) {
                return false;
            }
            const std::int64_t n = to - from;
            const std::uint8_t* value = record + from;
            const auto& col = columns_[k];
            if (col.typeCode == kTypeNumber || col.typeCode == kTypeDate) {
                if (n != 4) {
                    return false;
                }
                continue;
            }
            if (col.typeCode != kTypeText) {
                continue;
            }
            // One text ended by its only zero unit, or the four zero bytes of a value never set.
            if (n < 2 || n % 2 != 0) {
                return false;
            }
            const std::int64_t units = n / 2;
            if (n == 4 && loadI32(value) == 0) {
                continue;
            }
            if (loadU16(value + n - 2) != 0 || units - 1 > std::max(col.width - 1, 0)) {
                return false;
            }
            if (hasZeroUnit(value, static_cast<std::size_t>(n - 2))) {
                return false;
            }
        }
    }
    return true;
}

int PCDeviceTable::markedRecordCount(const DataImage& image) const {
    int marked = 0;
    for (int r = 0; r < usedRecordCount_; ++r) {
        const auto start = static_cast<std::size_t>(recordStarts_[r]);
        if (start + 4 <= image.bytes.size() && loadI32(image.bytes.data() + start) != 0) {
            ++marked;
        }
    }
    return marked;
}

namespace {

std::u16string foldedAscii(std::u16string s) {
    for (char16_t& c : s) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c + 32);
        }
    }
    return s;
}

// The number of a second name kept aside ("" for "<live>.shared", "2" for "<live>.shared2"...)
// when `entry` is one of `live`.
bool isKeptSecondName(const std::u16string& entry, const std::u16string& live) {
    const std::u16string e = foldedAscii(entry);
    const std::u16string prefix = foldedAscii(live) + foldedAscii(kSharedFileSuffix);
    if (e.size() < prefix.size() || e.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(e.begin() + static_cast<std::ptrdiff_t>(prefix.size()), e.end(),
                       [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

std::int64_t sizeOf(const std::u16string& path) {
    auto f = StreamFile::open(path, "rb");
    return f ? f->size() : -1;
}

}  // namespace

// A write killed between its new file and the rename leaves the new file behind, and an unplug
// inside the rename, whose two folder entries lie in different sectors, may leave the new name
// (long, or only its short name when the long one never reached the disk) with the live name on
// one chain of clusters: removing it would free the live file's clusters, and a later write of
// the live file's name would free them under it. Such a name is moved out of the way (a rename
// frees nothing) as "<live>.shared" and stays until the volume's check and repair; while it
// stands the set is only read. A kept name that the repair cut to nothing goes; one whose live
// name the repair cut to nothing (or removed) takes the live name back, and so does the header's
// new file beside a header the repair cut to nothing (an index file cut to nothing is rebuilt).
void PCDeviceTable::removeLeftoverFiles(bool headerOnly) {
    std::vector<std::u16string> names{headerFileName_};
    for (int p = 0; !headerOnly && p < columnCount_; ++p) {
        if (columns_[p].indexed != 0) {
            names.push_back(leafName(columns_[p].indexPath.text()));
        }
    }
    // The folder is read once: a name looked for and not there costs the file layer a reading
    // of the whole folder (its names are matched without regard to case), and a table is
    // opened several times a session.
    // Nor are the FAT bits of each entry read, which would open every one.
    std::vector<std::u16string> entries;
    std::vector<talmo::fs::FolderEntry> listed;
    talmo::fs::listFolderEntries(pcFolder_ + u"*", listed);
    for (const talmo::fs::FolderEntry& found : listed) {
        if (found.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            continue;
        }
        // An empty file a kill left on its way to emptying the live one: it holds no cluster.
        const bool empty = found.size == 0;
        const std::u16string folded = foldedAscii(found.name);
        if (empty &&
            std::any_of(names.begin(), names.end(),
                        [&](const std::u16string& n) {
                            return folded == foldedAscii(n + kEmptyFileSuffix);
                        }) &&
            deleteFile(pcFolder_ + found.name)) {
            continue;
        }
        entries.emplace_back(found.name);
    }
    const auto keepAside = [&](const std::u16string& leftover, const std::u16string& n) {
        std::u16string kept;
        for (int i = 1; i <= 9 && kept.empty(); ++i) {
            const std::u16string name =
                pcFolder_ + n + kSharedFileSuffix + (i > 1 ? toU16(i) : u"");
            if (!fileExists(name)) kept = name;
        }
        const bool moved = !kept.empty() && moveFileThrough(leftover, kept);
        debugLog(pcFolder_ + n + u" has a second entry on its clusters, left by an unplug " +
                 u"during a save; it is kept as " + (moved ? kept : leftover) +
                 u". Let the player's volume be checked and repaired (fsck.fat -a, or the " +
                 u"computer's disk check) to remove it.");
    };
    for (const auto& entry : entries) {
        const std::u16string path = pcFolder_ + entry;
        const std::u16string folded = foldedAscii(entry);
        bool isNew = false;
        std::vector<std::u16string> lives;  // the live files it may be a second name of
        const std::u16string* keptOf = nullptr;
        for (const auto& n : names) {
            if (folded == foldedAscii(n + kNewFileSuffix)) {
                isNew = true;
                lives = {n};
                break;
            }
            if (isShortNameOfNew(entry, n)) {
                isNew = true;
                lives.push_back(n);
            } else if (isKeptSecondName(entry, n)) {
                keptOf = &n;
            }
        }
        if (isNew) {
            const auto shared =
                std::find_if(lives.begin(), lives.end(), [&](const std::u16string& n) {
                    return mayBeEntriesOfOneFile(path, pcFolder_ + n);
                });
            if (shared != lives.end()) {
                secondNames_ = true;
                keepAside(path, *shared);
                continue;
            }
            // The header's new file is forced whole before its rename, and nothing empties the
            // live header but the volume's repair of the two names that rename left: this is
            // the only copy, and no other file of the set can make it again.
            const std::u16string live = pcFolder_ + headerFileName_;
            if (folded == foldedAscii(headerFileName_ + kNewFileSuffix) && sizeOf(live) == 0 &&
                sizeOf(path) > 0) {
                forgetFile(live);
                const bool back = replaceFile(path, live) && syncFolder(pcFolder_);
                debugLog(path + u": the only whole copy of the header after the volume's repair, " +
                         (back ? u"put back as " + live : u"kept: it could not be put back"));
                continue;
            }
            deleteFile(path);
            continue;
        }
        if (!keptOf) {
            continue;
        }
        const std::u16string live = pcFolder_ + *keptOf;
        const std::int64_t keptSize = sizeOf(path), liveSize = sizeOf(live);
        if (keptSize == 0) {
            // No clusters of its own: its removal frees nothing.
            if (deleteFile(path) && syncFolder(pcFolder_)) {
                debugLog(path + u": emptied by the volume's repair, removed");
                continue;
            }
        } else if (keptSize > 0 && liveSize <= 0) {
            // The repair left the content under this name alone: it is the live file's again.
            forgetFile(live);
            if (replaceFile(path, live) && syncFolder(pcFolder_)) {
                debugLog(path + u": the only whole copy after the volume's repair, put back as " +
                         live);
                continue;
            }
        }
        // Other bytes than the live file's prove no chain of its own: a second name the last
        // version left on clusters a removal freed reads what another file wrote there since,
        // and removing it (or writing through it) would free or change that file's data. It
        // stays until the volume's repair cuts it to nothing.
        secondNames_ = true;
    }
}

bool PCDeviceTable::restoreCreatedIndexNames() {
    if (secondNames_) {
        return true;  // read as it stands: nothing is moved
    }
    struct Move {
        int position;
        std::u16string from;  // "<base>-<tag>.idx"
        std::u16string to;    // "<base>_<tag>.idx"
    };
    std::vector<Move> moves;
    std::vector<std::u16string> leftovers;
    // The folder's names read once, rather than a look for each index's old name (which, not
    // there, costs the file layer a reading of the folder each).
    // Names alone: the FAT bits of each entry are not read (that would open every one).
    std::vector<std::u16string> present;
    std::vector<talmo::fs::FolderEntry> listed;
    talmo::fs::listFolderEntries(pcFolder_ + u"*", listed);
    for (const talmo::fs::FolderEntry& found : listed) {
        present.push_back(foldedAscii(found.name));
    }
    const auto stands = [&](const std::u16string& name) {
        return std::find(present.begin(), present.end(), foldedAscii(name)) != present.end();
    };
    for (int p = 0; p < columnCount_; ++p) {
        std::u16string tag;
        if (columns_[p].indexed == 0 || !getTagName(columns_[p].tagId, &tag)) {
            continue;
        }
        const std::u16string leaf = leafName(columns_[p].indexPath.text());
        const std::u16string created = indexFileName(tag);
        const std::u16string dashed = dashedIndexFileName(tag);
        if (leaf == dashed && storedPathFits(created)) {
            moves.push_back({p, dashed, created});
        } else if (leaf == created && stands(dashed)) {
            // Left by a restore stopped after its header, or by a former engine's commit.
            leftovers.push_back(pcFolder_ + dashed);
        }
    }
    if (moves.empty()) {
        for (const auto& path : leftovers) {
            deleteFile(path);
        }
        return leftovers.empty() || syncFolder(pcFolder_);
    }
    // 1. Each file's content under its created name, forced, while the header still names the
    //    old one: the set is whole under the old header. An old file that is missing leaves the
    //    created one missing too (any file there is stale), which the repair rebuilds.
    const std::u16string aside = asideFolder();
    for (const auto& m : moves) {
        const std::u16string to = pcFolder_ + m.to;
        forgetFile(to);
        auto in = StreamFile::open(pcFolder_ + m.from, "rb");
        if (!in) {
            if (fileExists(to) && !deleteFile(to)) {
                return false;
            }
            continue;
        }
        const std::int64_t size = in->size();
        if (size < 0) {
            return false;
        }
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        if (size > 0 && !in->read(bytes.data(), bytes.size())) {
            return false;
        }
        in.reset();
        const std::u16string temp = aside.empty() ? to + kNewFileSuffix : aside + m.to;
        if (!writeForcedFile(temp, bytes.data(), bytes.size())) {
            return false;
        }
        if (!replaceFile(temp, to)) {
            deleteFile(temp);
            return false;
        }
    }
    if (!syncFolder(pcFolder_)) {
        return false;
    }
    // 2. The header that names them, in one step: the set is whole under the new header.
    for (const auto& m : moves) {
        columns_[m.position].indexPath.assign(deviceFolder_ + m.to);
    }
    if (!commit(true)) {
        return false;
    }
    debugLog(headerFileName_ + u": index files brought back to their created names");
    // 3. The old names, which no header names any more.
    for (const auto& m : moves) {
        leftovers.push_back(pcFolder_ + m.from);
    }
    for (const auto& path : leftovers) {
        if (fileExists(path)) {
            deleteFile(path);
        }
    }
    return syncFolder(pcFolder_);
}

bool PCDeviceTable::create(const std::u16string& name, const std::u16string& pcFolder,
                           const std::u16string& deviceFolder, int number) {
    return create(name, pcFolder, deviceFolder, number, {});
}

bool PCDeviceTable::create(const std::u16string& name, const std::u16string& pcFolder,
                           const std::u16string& deviceFolder, int number,
                           const Tags& indexedTags) {
    closeDataFile();
    releaseColumnMap();
    open_ = false;
    openedClean_ = false;
    secondNames_ = false;
    number_ = number;
    if (!isPlainFileName(name)) {
        return false;
    }
    setNames(name, pcFolder, deviceFolder);
    // Every path the set will store is checked before anything is written: a set whose header,
    // data or index path would be cut is not made at all, and leaves no file behind.
    if (!storedPathFits(headerFileName_) || !storedPathFits(baseName_ + u".dat")) {
        return false;
    }
    for (const auto& tag : indexedTags) {
        if (!storedPathFits(indexFileName(tag))) {
            return false;
        }
    }
    createFolderPath(pcFolder_.substr(0, pcFolder_.size() - 1));
    const std::u16string headerPath = pcFolder_ + headerFileName_;
    const std::u16string dataPath = pcFolder_ + baseName_ + u".dat";
    const std::u16string legacyUndo = pcFolder_ + baseName_ + kUndoSuffix;
    // An undo record left by a set killed in this folder before belongs to no set made now.
    if (!beginChange() || !dropUndoRecord(headerPath) ||
        (fileExists(legacyUndo) && !deleteFile(legacyUndo))) {
        return false;
    }
    // A header never stands without its data file, even for a moment: where there is none yet,
    // the empty data file and its name are on the disk first.
    if (!fileExists(dataPath)) {
        auto made = StreamFile::open(dataPath, "w+b");
        if (!made || !made->sync() || !syncFolder(pcFolder_)) {
            made.reset();
            deleteFile(dataPath);
            return false;
        }
    }
    zeroHeader();
    headerPath_.assign(deviceFolder_ + headerFileName_);
    dataPath_.assign(deviceFolder_ + baseName_ + u".dat");
    if (!writeHeader()) {
        return false;
    }
    // A former set's records go only once the new header no longer counts them.
    dataFile_ = StreamFile::open(dataPath, "w+b");
    if (!dataFile_ || !dataFile_->sync() || !syncFolder(pcFolder_)) {
        open_ = false;
        dataFile_.reset();
        deleteFile(headerPath);
        return false;
    }
    pendingStart_ = 0;
    sound_ = true;
    return true;
}

std::u16string PCDeviceTable::indexFileName(const std::u16string& tag) const {
    return baseName_ + u"_" + tag + u".idx";
}

std::u16string PCDeviceTable::dashedIndexFileName(const std::u16string& tag) const {
    return baseName_ + u"-" + tag + u".idx";
}

// A stored path is cut at 256 units; a cut one would lose the file name that opening the set
// needs.
bool PCDeviceTable::storedPathFits(const std::u16string& fileName) const {
    return isPlainFileName(fileName) && (deviceFolder_ + fileName).size() <= kPathUnits;
}

// ---- Columns
// -------------------------------------------------------------------------------------

bool PCDeviceTable::addColumn(const std::u16string& tag, char16_t letter, bool indexed, int width,
                              int param1, int param2, bool caseSensitive) {
    if (!open_ || columnCount_ + 1 > limits_.columnSlots || columnMap_.count(tag) != 0) {
        return false;
    }
    int tagId = -1;
    int tagCode = -1;
    if (!getTagId(tag, &tagId) || !getTagTypeCodeById(tagId, &tagCode) || !isTypeLetter(letter)) {
        return false;
    }
    const int code = getTagTypeCode(letter);
    if (tagCode != code && tagCode != kTypeAny) {
        return false;
    }
    if (width < 0 || width > kMaxRecordBytes) {
        return false;
    }
    std::u16string indexFile;
    if (indexed) {
        indexFile = indexFileName(tag);
        if (!storedPathFits(indexFile)) {
            return false;
        }
        if (!beginChange()) {
            return false;
        }
        auto f = StreamFile::open(pcFolder_ + indexFile, "w+b");
        if (!f) {
            return false;
        }
    }
    const int p = columnCount_++;
    auto& col = columns_[p];
    col = DeviceColumnRecord{};
    col.tagId = tagId;
    col.typeCode = code;
    col.width = width;
    col.param1 = param1;
    col.param2 = param2;
    std::int64_t offset = kRecordPrefixBytes;
    for (int k = 0; k < p; ++k) {
        offset += columnByteWidth(columns_[k].typeCode, columns_[k].width);
    }
    columnOffsets_[p] = static_cast<std::int32_t>(
        std::min<std::int64_t>(offset, std::numeric_limits<std::int32_t>::max()));
    if (indexed) {
        col.indexPath.assign(deviceFolder_ + indexFile);
    }
    col.indexed = indexed ? 1 : 0;
    col.caseSensitive = caseSensitive ? 1 : 0;
    recordLength_ = computedRecordLength();
    headerChanged_ = true;
    // The new column's index is built before the header is written, so that one commit writes
    // both.
    buildColumnMap(false);
    return columnsPending_ || writeHeader();
}

void PCDeviceTable::beginColumns() {
    columnsPending_ = true;
}

bool PCDeviceTable::endColumns() {
    columnsPending_ = false;
    return writeHeader();
}

std::shared_ptr<const PCDeviceTable::SortedTags> PCDeviceTable::sortedColumnTags() {
    if (!sortedTags_) {
        Tags byPosition;
        if (!getColumnTags(&byPosition)) {
            return nullptr;
        }
        auto sorted = std::make_shared<SortedTags>();
        sorted->tags = byPosition;
        std::sort(sorted->tags.begin(), sorted->tags.end());
        sorted->tags.erase(std::unique(sorted->tags.begin(), sorted->tags.end()),
                           sorted->tags.end());
        for (const auto& tag : byPosition) {
            sorted->rankOf.push_back(static_cast<std::size_t>(
                std::lower_bound(sorted->tags.begin(), sorted->tags.end(), tag) -
                sorted->tags.begin()));
        }
        sortedTags_ = std::move(sorted);
    }
    return sortedTags_;
}

void PCDeviceTable::releaseColumnMap() {
    sortedTags_.reset();
    fileNameIndex_ = nullptr;
    columnLookup_.clear();
    columnMap_.clear();
    indexes_.clear();
}

void PCDeviceTable::buildColumnMap(bool loadFlag, const DataImage* image, bool load) {
    releaseColumnMap();
    DeviceColumnInfo deleted;
    deleted.position = -1;
    deleted.width = 4;
    deleted.offset = 0;
    columnMap_[kDeletedTag] = deleted;
    DeviceColumnInfo crc = deleted;
    crc.position = -2;
    crc.offset = 4;
    columnMap_[kCrcTag] = crc;

    std::int64_t offset = kRecordPrefixBytes;
    bool loadIndexesAfter = true;
    for (int p = 0; p < columnCount_; ++p) {
        const auto& col = columns_[p];
        std::u16string tag;
        if (!getTagName(col.tagId, &tag)) {
            continue;
        }
        if (col.width == 0) {
            loadIndexesAfter = false;  // the map ends at a column without width
            break;
        }
        if (columnMap_.count(tag) != 0) {
            continue;  // a tag stored twice: the first one holds
        }
        DeviceColumnInfo info;
        info.position = p;
        info.tagId = col.tagId;
        info.typeCode = col.typeCode;
        info.letter = getTagTypeLetter(col.typeCode);
        info.width = col.width;
        info.offset = static_cast<std::int32_t>(
            std::min<std::int64_t>(offset, std::numeric_limits<std::int32_t>::max()));
        info.param1 = col.param1;
        info.param2 = col.param2;
        info.caseSensitive = col.caseSensitive != 0;
        offset += columnByteWidth(col.typeCode, col.width);
        if (col.indexed != 0) {
            indexes_.push_back(std::make_unique<PCColumnIndex>(
                this, tag, leafName(col.indexPath.text()), info.caseSensitive, info.letter,
                limits_.cacheLimit));
            info.index = indexes_.back().get();
        }
        columnMap_[tag] = info;
    }
    for (auto& [tag, info] : columnMap_) {
        columnLookup_[tag] = &info;
    }
    if (loadIndexesAfter && load) {
        refreshIndexes(loadFlag, image);
    }
}

bool PCDeviceTable::refreshIndexes(bool trustFile, const DataImage* image) {
    bool ok = true;
    DataImage own;
    const bool needed = std::any_of(indexes_.begin(), indexes_.end(), [&](const auto& index) {
        return trustFile || !index->current();
    });
    if (!image && needed && readDataImage(&own)) {
        image = &own;
    }
    for (auto& [tag, info] : columnMap_) {
        if (info.index) {
            ok = (trustFile && image ? info.index->loadChecked(*image)
                                     : info.index->load(trustFile, image)) &&
                 ok;
        }
    }
    return ok;
}

bool PCDeviceTable::loadIndexes(bool trustFile, const DataImage* image) {
    const bool ok = refreshIndexes(trustFile, image);
    const bool stale = std::any_of(indexes_.begin(), indexes_.end(),
                                   [](const auto& index) { return index->needsSave(); });
    if (!stale) {
        return ok;
    }
    // Index files name only records the header on disk holds: held records go first.
    return commit(headerChanged_ || hasHeldData()) && ok;
}

bool PCDeviceTable::saveIndexes() {
    if (!open_) {
        return false;
    }
    const bool ok = refreshIndexes(false, nullptr);
    // Every file is compared with its entries, whatever the engine last wrote to it.
    for (auto& index : indexes_) {
        index->markDirty();
    }
    return commit(headerChanged_ || hasHeldData()) && ok;
}

bool PCDeviceTable::readDataImage(DataImage* image) {
    if (!dataFile_) {
        return false;
    }
    const std::int64_t size = dataSize_ == -1 ? 0 : dataSize_;
    if (size < 0 || size < pendingStart_) {
        return false;
    }
    image->bytes.resize(static_cast<std::size_t>(size));
    return readData(0, image->bytes.size(), image->bytes.data());
}

talmo::fs::WholeBytes PCDeviceTable::setFileContent(const std::u16string& path) {
    const auto known = knownFiles_.find(foldUpper(path));
    if (known != knownFiles_.end()) {
        return known->second;
    }
    auto f = StreamFile::open(path, "rb");
    const std::int64_t size = f ? f->size() : -1;
    if (size < 0) {
        return nullptr;
    }
    if (auto kept = f->takeWholeRead(); kept && static_cast<std::int64_t>(kept->size()) == size) {
        knownFiles_[foldUpper(path)] = kept;
        return kept;
    }
    talmo::fs::ByteBuffer bytes(static_cast<std::size_t>(size));
    if (size > 0 && !f->read(bytes.data(), bytes.size())) {
        return nullptr;
    }
    knowFile(path, std::move(bytes));
    return knownFiles_[foldUpper(path)];
}

void PCDeviceTable::knowFile(const std::u16string& path, talmo::fs::ByteBuffer bytes) {
    knownFiles_[foldUpper(path)] = std::make_shared<const talmo::fs::ByteBuffer>(std::move(bytes));
}

void PCDeviceTable::forgetFile(const std::u16string& path) {
    knownFiles_.erase(foldUpper(path));
}

void PCDeviceTable::forgetKnownFiles() {
    knownFiles_.clear();
    knownData_.clear();
    knownData_.shrink_to_fit();
    dataKnown_ = false;
}

bool PCDeviceTable::readData(std::int64_t offset, std::size_t n, std::uint8_t* out) {
    if (!dataFile_ || offset < 0) {
        return false;
    }
    const std::int64_t end = offset + static_cast<std::int64_t>(n);
    const std::int64_t heldEnd = pendingStart_ + static_cast<std::int64_t>(pendingAppends_.size());
    if (end > heldEnd) {
        return false;
    }
    // The part already in the file, then the held appends, then the held words over both.
    const std::int64_t fromFile = std::max<std::int64_t>(0, std::min(end, pendingStart_) - offset);
    // The whole file's part is read once an open and kept as the commits write it: a pass over
    // every record (an index built, a check) reads it from memory after the first.
    if (fromFile > 0 && !dataKnown_ && offset == 0 && fromFile == pendingStart_) {
        knownData_.resize(static_cast<std::size_t>(fromFile));
        const auto kept = dataFile_->takeWholeRead();
        if (kept && kept->size() == knownData_.size()) {
            std::copy(kept->begin(), kept->end(), knownData_.begin());
            dataKnown_ = dataFile_->seek(static_cast<std::int64_t>(knownData_.size()));
        } else {
            dataKnown_ =
                dataFile_->seek(0) && dataFile_->read(knownData_.data(), knownData_.size());
        }
        if (!dataKnown_) {
            knownData_.clear();
            return false;
        }
    }
    if (fromFile > 0 && dataKnown_ &&
        offset + fromFile <= static_cast<std::int64_t>(knownData_.size())) {
        std::memcpy(out, knownData_.data() + offset, static_cast<std::size_t>(fromFile));
    } else if (fromFile > 0 && (!dataFile_->seek(offset) ||
                                !dataFile_->read(out, static_cast<std::size_t>(fromFile)))) {
        return false;
    }
    if (end > pendingStart_) {
        const std::int64_t from = std::max(offset, pendingStart_);
        std::memcpy(out + (from - offset), pendingAppends_.data() + (from - pendingStart_),
                    static_cast<std::size_t>(end - from));
    }
    for (auto it = pendingWords_.lower_bound(offset - 3);
         it != pendingWords_.end() && it->first < end; ++it) {
        std::uint8_t word[4];
        storeI32(word, it->second);
        for (int b = 0; b < 4; ++b) {
            const std::int64_t at = it->first + b;
            if (at >= offset && at < end) {
                out[at - offset] = word[b];
            }
        }
    }
    return true;
}

bool PCDeviceTable::appendData(const std::uint8_t* bytes, std::size_t n) {
    if (!dataFile_) {
        return false;
    }
    const std::int64_t end = pendingStart_ + static_cast<std::int64_t>(pendingAppends_.size());
    if (end != (dataSize_ == -1 ? 0 : dataSize_)) {
        return false;  // the record starts would no longer describe the data file
    }
    pendingAppends_.insert(pendingAppends_.end(), bytes, bytes + n);
    return true;
}

bool PCDeviceTable::stageDeletedWord(std::int64_t start, std::int32_t value) {
    if (!dataFile_ || start < 0 ||
        start + 4 > pendingStart_ + static_cast<std::int64_t>(pendingAppends_.size())) {
        return false;
    }
    if (start >= pendingStart_) {
        storeI32(pendingAppends_.data() + (start - pendingStart_), value);
    } else {
        pendingWords_[start] = value;
    }
    return true;
}

bool PCDeviceTable::flushAppends() {
    if (!hasHeldData()) {
        return true;
    }
    if (!dataFile_ || !beginChange()) {
        return false;
    }
    sound_ = false;
    const std::int64_t position = dataFile_->tell();
    bool ok = true;
    if (!pendingAppends_.empty()) {
        ok = dataFile_->seek(pendingStart_) &&
             dataFile_->write(pendingAppends_.data(), pendingAppends_.size());
        if (ok && dataKnown_ && static_cast<std::int64_t>(knownData_.size()) == pendingStart_) {
            knownData_.insert(knownData_.end(), pendingAppends_.begin(), pendingAppends_.end());
        } else {
            knownData_.clear();
            dataKnown_ = false;
        }
        if (ok) {
            pendingStart_ += static_cast<std::int64_t>(pendingAppends_.size());
            pendingAppends_.clear();
        } else {
            dataFile_->truncate(pendingStart_);
        }
    }
    while (ok && !pendingWords_.empty()) {
        const auto it = pendingWords_.begin();
        std::uint8_t word[4];
        storeI32(word, it->second);
        ok = dataFile_->seek(it->first) && dataFile_->write(word, sizeof word);
        if (ok && dataKnown_ && it->first + 4 <= static_cast<std::int64_t>(knownData_.size())) {
            std::memcpy(knownData_.data() + it->first, word, sizeof word);
        } else {
            knownData_.clear();
            dataKnown_ = false;
        }
        if (ok) {
            pendingWords_.erase(it);
        }
    }
    if (position >= 0) {
        dataFile_->seek(position);
    }
    return ok;
}

// A mark took effect on the data at once for callers that leave the header to a later save, and
// the next open counted it: a mark no commit wrote is kept at the close, by a commit of the marks
// alone. The records no commit wrote are dropped, as the next open dropped them.
void PCDeviceTable::keepHeldMarks() {
    if (pendingWords_.empty() || !dataFile_ || !open_) {
        return;
    }
    int kept = 0;
    while (kept < usedRecordCount_ && recordStarts_[kept] < pendingStart_) {
        ++kept;
    }
    if (recordStarts_[kept] != pendingStart_) {
        return;  // the records do not end where the held ones begin: nothing is written
    }
    const auto c = static_cast<std::size_t>(limits_.columnSlots);
    for (int r = kept; r < usedRecordCount_; ++r) {
        std::fill_n(valueOffsets_.begin() + static_cast<std::ptrdiff_t>(r * c), c, 0);
        recordStarts_[static_cast<std::size_t>(r) + 1] = 0;
    }
    usedRecordCount_ = kept;
    if (dataSize_ != -1 || pendingStart_ != 0) {
        dataSize_ = static_cast<std::int32_t>(pendingStart_);
    }
    pendingAppends_.clear();
    DataImage image;
    if (!readDataImage(&image)) {
        return;
    }
    deletedRecordCount_ = markedRecordCount(image);
    headerChanged_ = true;
    for (auto& index : indexes_) {
        index->load(false, &image);
    }
    commit(true);
}

// Closing saves nothing else: records no commit has written are dropped, so that the files stay
// as the last commit left them; a set left whole gets its clean mark.
void PCDeviceTable::closeDataFile() {
    keepHeldMarks();
    writeCleanMark();
    pendingAppends_.clear();
    pendingWords_.clear();
    pendingStart_ = 0;
    dataFile_.reset();
    forgetKnownFiles();
    dropAsideFolder();
    sound_ = false;
    markRemoved_ = false;
    markCurrent_ = false;
    headerChanged_ = false;
}

// ---- Simple getters
// ------------------------------------------------------------------------------

std::u16string PCDeviceTable::getDataFileName() {
    return open_ ? leafName(dataPath_.text()) : std::u16string();
}

int PCDeviceTable::getUsedRecordCount() {
    return (open_ && dataFile_) ? usedRecordCount_ : 0;
}

int PCDeviceTable::getDeletedRecordCount() {
    return open_ ? deletedRecordCount_ : 0;
}

int PCDeviceTable::getColumnCount() {
    return open_ ? columnCount_ : 0;
}

bool PCDeviceTable::getColumnTags(Tags* tags) {
    if (!open_) {
        return false;
    }
    tags->clear();
    for (int p = 0; p < columnCount_; ++p) {
        std::u16string tag;
        if (!getTagName(columns_[p].tagId, &tag)) {
            tags->clear();
            return false;
        }
        tags->push_back(tag);
    }
    return true;
}

bool PCDeviceTable::getIndexedColumnTags(Tags* tags) {
    tags->clear();
    Tags all;
    if (!getColumnTags(&all)) {
        return false;
    }
    for (const auto& tag : all) {
        bool indexed = false;
        if (isColumnIndexed(tag, &indexed) && indexed) {
            tags->push_back(tag);
        }
    }
    return true;
}

const DeviceColumnInfo* PCDeviceTable::mappedColumn(const std::u16string& tag) const {
    const auto it = columnLookup_.find(tag);
    return it == columnLookup_.end() ? nullptr : it->second;
}

std::u16string PCDeviceTable::getFolder() {
    return pcFolder_;
}

std::u16string PCDeviceTable::getDeviceFolder() {
    return deviceFolder_;
}

bool PCDeviceTable::getColumnType(const std::u16string& tag, char16_t* letter) {
    const DeviceColumnInfo* info = mappedColumn(tag);
    *letter = info ? info->letter : u'U';
    return info != nullptr;
}

bool PCDeviceTable::getColumnWidth(const std::u16string& tag, int* width) {
    const DeviceColumnInfo* info = mappedColumn(tag);
    *width = info ? info->width : 0;
    return info != nullptr;
}

bool PCDeviceTable::getColumnParam1(const std::u16string& tag, int* value) {
    const DeviceColumnInfo* info = mappedColumn(tag);
    *value = info ? info->param1 : 0;
    return info != nullptr;
}

bool PCDeviceTable::getColumnParam2(const std::u16string& tag, int* value) {
    const DeviceColumnInfo* info = mappedColumn(tag);
    *value = info ? info->param2 : 0;
    return info != nullptr;
}

bool PCDeviceTable::isColumnIndexed(const std::u16string& tag, bool* indexed) {
    const DeviceColumnInfo* info = mappedColumn(tag);
    *indexed = info && info->index != nullptr;
    return info != nullptr;
}

bool PCDeviceTable::isIndexCaseSensitive(const std::u16string& tag, bool* caseSensitive) {
    const DeviceColumnInfo* info = mappedColumn(tag);
    *caseSensitive = info && info->index != nullptr && info->caseSensitive;
    return info != nullptr;
}

bool PCDeviceTable::findColumn(const std::u16string& tag, const DeviceColumnInfo** info) {
    *info = nullptr;
    if (!open_) {
        return false;
    }
    *info = mappedColumn(tag);
    return *info != nullptr;
}

bool PCDeviceTable::getColumnIndex(const std::u16string& tag, PCColumnIndex** index) {
    *index = nullptr;
    const DeviceColumnInfo* info = nullptr;
    if (!findColumn(tag, &info)) {
        return false;
    }
    *index = info->index;
    return true;
}

StreamFile* PCDeviceTable::getDataFile() {
    return dataFile_.get();
}

// ---- Counts and header
// ---------------------------------------------------------------------------

bool PCDeviceTable::setRecordCounts(int used, int deleted) {
    if (used < 0 || used > limits_.maxRecords || deleted < 0 || deleted > used) {
        return false;
    }
    recordLength_ = computedRecordLength();
    usedRecordCount_ = used;
    deletedRecordCount_ = deleted;
    return writeHeader();
}

bool PCDeviceTable::saveHeader() {
    return writeHeader();
}

std::u16string PCDeviceTable::getHeaderPath() {
    return pcFolder_ + headerFileName_;
}

std::u16string PCDeviceTable::getDataPath() {
    const auto name = getDataFileName();
    return name.empty() ? std::u16string() : pcFolder_ + name;
}

std::u16string PCDeviceTable::getIndexFileList() {
    std::u16string list;
    for (int p = 0; p < columnCount_; ++p) {
        if (columns_[p].indexed != 0) {
            list += columns_[p].indexPath.text();
            list += u';';
        }
    }
    return list;
}

bool PCDeviceTable::readHeaderCounts(const std::u16string& name, const std::u16string&,
                                     const std::u16string& pcFolder, int, int* used, int* deleted) {
    *used = 0;
    *deleted = 0;
    if (!isPlainFileName(name)) {
        return false;
    }
    std::u16string headerFile;
    std::u16string base;
    databaseFileNames(name, &headerFile, &base);
    auto f = StreamFile::open(withBackslash(pcFolder) + headerFile, "rb");
    if (!f) {
        return false;
    }
    const std::int64_t expected = headerSize(limits_.maxRecords, limits_.columnSlots);
    if (f->size() != expected) {
        return false;
    }
    std::vector<std::uint8_t> block(static_cast<std::size_t>(expected));
    if (!f->read(block.data(), block.size())) {
        return false;
    }
    const int u = loadI32(block.data() + kOffUsedRecordCount);
    const int d = loadI32(block.data() + kOffDeletedRecordCount);
    if (u < 0 || u > limits_.maxRecords || d < 0 || d > u) {
        return false;
    }
    *used = u;
    *deleted = d;
    return true;
}

// ---- Record bookkeeping
// --------------------------------------------------------------------------

bool PCDeviceTable::onRecordAdded(PCMirrorBookRecord* cursor) {
    if (!open_ || usedRecordCount_ >= limits_.maxRecords) {
        return false;
    }
    ++usedRecordCount_;
    headerChanged_ = true;
    bool ok = true;
    for (auto& [tag, info] : columnMap_) {
        if (info.index) {
            ok = info.index->addRecordKey(cursor) && ok;
        }
    }
    return ok;
}

bool PCDeviceTable::onRecordWritten(PCMirrorBookRecord* cursor, int apply) {
    if (!cursor) {
        return false;
    }
    if (apply != 1) {
        return true;  // the indexes are left to saveIndexes
    }
    std::vector<std::u16string> changed;
    static_cast<PCRecordCursor*>(cursor)->getChangedColumns(&changed);
    if (changed.empty()) {
        return true;
    }
    bool ok = true;
    for (const auto& tag : changed) {
        const DeviceColumnInfo* info = mappedColumn(tag);
        if (!info) {
            ok = false;
        } else if (info->index) {
            info->index->updateRecordKey(cursor, false);
        }
    }
    // One commit: the record, the header that counts it, the index files that name it.
    writeHeader();
    return ok;
}

bool PCDeviceTable::onRecordDeleted(PCMirrorBookRecord* cursor, bool save) {
    if (!open_) {
        return false;
    }
    if (deletedRecordCount_ < getUsedRecordCount()) {
        ++deletedRecordCount_;
        headerChanged_ = true;
    }
    bool ok = true;
    for (auto& [tag, info] : columnMap_) {
        if (info.index) {
            ok = info.index->onRecordDeleted(cursor, save) && ok;
        }
    }
    // Unsaved, the mark waits in memory for the commit that counts it.
    const bool written = save && writeHeader();
    return written && ok;
}

bool PCDeviceTable::onRecordRestored(PCMirrorBookRecord* cursor, bool flag) {
    if (!open_) {
        return false;
    }
    if (deletedRecordCount_ > 0) {
        --deletedRecordCount_;
        headerChanged_ = true;
    }
    bool ok = true;
    for (auto& [tag, info] : columnMap_) {
        if (info.index) {
            ok = info.index->onRecordRestored(cursor, flag) && ok;
        }
    }
    const bool written = writeHeader();
    return written && ok;
}

// ---- Record layout
// -------------------------------------------------------------------------------

bool PCDeviceTable::valueSpan(int position, int record, int* offset, int* length) {
    if (record < 0 || record >= usedRecordCount_ || position < 0 || position >= columnCount_) {
        return false;
    }
    const std::int64_t start = recordStarts_[record];
    const std::int64_t recordBytes = recordStarts_[record + 1] - start;
    if (recordBytes < kRecordPrefixBytes || recordBytes > kMaxRecordBytes) {
        return false;
    }
    const std::size_t row = static_cast<std::size_t>(record) * limits_.columnSlots;
    const std::int64_t o = valueOffsets_[row + position];
    const std::int64_t next =
        position + 1 < columnCount_ ? valueOffsets_[row + position + 1] : recordBytes;
    if (o < kRecordPrefixBytes || next < o || next > recordBytes) {
        return false;
    }
    *offset = static_cast<int>(o);
    *length = static_cast<int>(next - o);
    return true;
}

bool PCDeviceTable::getValueLength(const std::u16string& tag, int record, int* length) {
    const DeviceColumnInfo* info = mappedColumn(tag);
    if (!info || !recordInRange(record)) {
        return false;
    }
    if (info->position < 0) {
        *length = 4;
        return true;
    }
    int offset = 0;
    return valueSpan(info->position, record, &offset, length);
}

bool PCDeviceTable::getRecordSize(int record, int* size) {
    const int n = limits_.maxRecords;
    if (record < 0 || record > n) {
        return false;
    }
    const std::int64_t dataSize = dataSize_ == -1 ? 0 : dataSize_;
    const std::int64_t s = record == n
                               ? dataSize - recordStarts_[n]
                               : std::int64_t{recordStarts_[record + 1]} - recordStarts_[record];
    *size = static_cast<int>(s);
    return true;
}

bool PCDeviceTable::getRecordLength(int* length) {
    if (!open_) {
        *length = -1;
        return false;
    }
    *length = recordLength_;
    return true;
}

bool PCDeviceTable::getValueOffset(const std::u16string& tag, int record, int* offset) {
    const auto it = columnMap_.find(tag);
    if (it == columnMap_.end() || !recordInRange(record)) {
        return false;
    }
    const int p = it->second.position;
    if (p < 0) {
        *offset = it->second.offset;
        return true;
    }
    if (p >= columnCount_) {
        return false;
    }
    *offset = valueOffsets_[static_cast<std::size_t>(record) * limits_.columnSlots + p];
    return true;
}

bool PCDeviceTable::setValueOffsetAt(int position, int record, int offset) {
    if (position < 0 || position >= columnCount_ || !recordInRange(record) || offset < 0 ||
        offset > kMaxRecordBytes) {
        return false;
    }
    valueOffsets_[static_cast<std::size_t>(record) * limits_.columnSlots + position] =
        static_cast<std::uint16_t>(offset);
    headerChanged_ = true;
    return true;
}

bool PCDeviceTable::setValueOffset(const std::u16string& tag, int record, int offset) {
    const auto it = columnMap_.find(tag);
    if (it == columnMap_.end() || !recordInRange(record) || offset < 0 ||
        offset > kMaxRecordBytes) {
        return false;
    }
    const int p = it->second.position;
    if (p >= 0 && p < columnCount_) {
        valueOffsets_[static_cast<std::size_t>(record) * limits_.columnSlots + p] =
            static_cast<std::uint16_t>(offset);
    }
    return true;
}

bool PCDeviceTable::getRecordStart(int record, int* start) {
    if (record < 0 || record > limits_.maxRecords) {
        return false;
    }
    *start = recordStarts_[record];
    return true;
}

bool PCDeviceTable::setRecordEnd(int record, int end) {
    if (!recordInRange(record) || end < 0) {
        return false;
    }
    recordStarts_[record + 1] = end;
    headerChanged_ = true;
    return true;
}

int PCDeviceTable::addDataSize(int bytes) {
    if (dataSize_ == -1) {
        dataSize_ = 0;
    }
    const std::int64_t size = std::int64_t{dataSize_} + bytes;
    if (size >= 0 && size <= std::numeric_limits<std::int32_t>::max()) {
        dataSize_ = static_cast<std::int32_t>(size);
        headerChanged_ = true;
    }
    return dataSize_;
}

bool PCDeviceTable::getDataSize(int* size) {
    if (!open_) {
        *size = -1;
        return false;
    }
    *size = dataSize_;
    return true;
}

// ---- Copy
// ----------------------------------------------------------------------------------------

bool PCDeviceTable::copyTo(const std::u16string& name, const std::u16string& sourceFolder,
                           const std::u16string& destinationFolder) {
    // The files on disk are what is copied: records no commit has written stay held.
    if (!isPlainFileName(name)) {
        return false;
    }
    const std::u16string src = withBackslash(sourceFolder);
    const std::u16string dst = withBackslash(destinationFolder);
    auto f = StreamFile::open(src + name + u".hdr", "rb");
    const std::int64_t expected = headerSize(limits_.maxRecords, limits_.columnSlots);
    if (!f || f->size() != expected) {
        return false;
    }
    std::vector<std::uint8_t> block(static_cast<std::size_t>(expected));
    if (!f->read(block.data(), block.size())) {
        return false;
    }
    f.reset();
    // Read the source header into a scratch table so that its own paths can be moved to the
    // destination folder.
    PCDeviceTable scratch(deviceKey_, limits_);
    if (!scratch.parseHeader(block) || !scratch.validateLoadedHeader()) {
        return false;
    }
    // Every folder along the destination path, from the first below the drive.
    std::u16string partial;
    for (std::size_t i = 0; i < dst.size(); ++i) {
        if (dst[i] == u'\\' && i > 0 && !(i == 2 && dst[1] == u':')) {
            partial = dst.substr(0, i);
            if (!isFolder(partial)) {
                makeFolder(partial);
            }
            setNormalAttributes(partial);
        }
    }
    const std::u16string deviceDst = deviceSideOf(dst);
    // What a set that stood in the destination left about itself says nothing of the copy.
    if ((fileExists(dst + name + kUndoSuffix) && !deleteFile(dst + name + kUndoSuffix)) ||
        !dropCleanMark(dst + name + u".hdr") || !dropUndoRecord(dst + name + u".hdr")) {
        return false;
    }
    // Each index file from the name the source's header gives to its created name in the copy
    // (a source a former engine left under "<name>-<tag>.idx" included).
    std::vector<std::pair<std::u16string, std::u16string>> indexFiles;
    scratch.dataPath_.assign(deviceDst + leafName(scratch.dataPath_.text()));
    scratch.headerPath_.assign(deviceDst + leafName(scratch.headerPath_.text()));
    for (int p = 0; p < scratch.columnCount_; ++p) {
        auto& col = scratch.columns_[p];
        if (col.indexed != 0) {
            const auto leaf = leafName(col.indexPath.text());
            std::u16string tag;
            std::u16string target = leaf;
            if (getTagName(col.tagId, &tag) && leaf == name + u"-" + tag + u".idx" &&
                (deviceDst + name + u"_" + tag + u".idx").size() <= kPathUnits) {
                target = name + u"_" + tag + u".idx";
            }
            indexFiles.emplace_back(leaf, target);
            col.indexPath.assign(deviceDst + target);
        }
    }
    // The engine's own write order: the records and the index files, then the header that
    // counts and names them. A copy cut short leaves a destination whose header never counts
    // records that are not there nor names index files of another set (a longer data file is
    // cut back when opened, stale indexes are rebuilt).
    if (!copyFileOver(src + name + u".dat", dst + name + u".dat")) {
        return false;
    }
    for (const auto& [from, to] : indexFiles) {
        if (!copyFileOver(src + from, dst + to)) {
            return false;
        }
    }
    const auto out = scratch.serializeHeader();
    if (!syncFolder(dst) || !replaceFileContent(dst + name + u".hdr", out.data(), out.size())) {
        return false;
    }
    return syncFolder(dst);
}

// ---- Look-up by file name
// ------------------------------------------------------------------------

int PCDeviceTable::findFirstByFileName(const std::u16string& path) {
    fileNameIndex_ = nullptr;
    PCColumnIndex* index = nullptr;
    if (!getColumnIndex(u"FNAM", &index) || !index) {
        return -1;
    }
    fileNameIndex_ = index;
    return index->findFirstByKey(deviceCrc32Text(foldLower(leafName(path))));
}

int PCDeviceTable::findNextByFileName() {
    return fileNameIndex_ ? fileNameIndex_->findNext() : -1;
}

}  // namespace talmo::devicedb
