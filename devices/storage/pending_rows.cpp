// The deferred rows of copied files, kept on the player until the queue's end writes them: a
// text list beside the player's database ("<DB folder>.pending"), one "<size> <path>" line per
// copy on the disk, the path taken from the player's root so that another drive letter reads it.
// A copy sent with its library record carries the row that record gives after a tab, as
// "<tag>=T<text>" or "<tag>=N<number>" fields separated by tabs (texts escaped: \\ \t \n \r),
// so that a row written back after an unplug is the one the queue's end would have written. The
// path is escaped as the texts are, though no copy goes to a name holding a tab or a line end: a
// line naming one, or holding a raw line end, sets the list aside as damaged.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "awaiting_records.h"
#include "safe_copy.h"
#include "storage_link.h"
#include "win/file.h"
#include "win/utf.h"

namespace talmo::devices {

namespace {

constexpr std::string_view kHeader = "talmo pending rows 3\n";
// Lists of the earlier forms (no row fields; paths unescaped) are still read.
constexpr std::string_view kFirstHeader = "talmo pending rows 1\n";
constexpr std::string_view kSecondHeader = "talmo pending rows 2\n";

// The values a row is filled with, in the order they were set.
struct RowField {
    std::u16string tag;
    bool number = false;
    std::int32_t value = 0;
    std::u16string text;
};

// Takes down what a fill sets instead of writing a record.
class RowCapture final : public PCMirrorBookRecord {
  public:
    std::vector<RowField> fields;
    IPCDeviceTable* getTable() override { return nullptr; }
    bool isDeleted(bool* deleted) override {
        *deleted = true;
        return false;
    }
    bool setDeleted(bool, bool) override { return false; }
    bool getInt(const std::u16string&, std::int32_t* value) override {
        *value = 0;
        return false;
    }
    bool getString(const std::u16string&, std::u16string* value) override {
        value->clear();
        return false;
    }
    bool setInt(const std::u16string& tag, std::int32_t value) override {
        fields.push_back({tag, true, value, {}});
        return true;
    }
    bool setString(const std::u16string& tag, const std::u16string& value) override {
        fields.push_back({tag, false, 0, value});
        return true;
    }
    bool writeTo(talmo::devicedb::StreamFile*) override { return false; }
    bool writeRecord(int) override { return false; }
    bool getIndex(std::int32_t* record) override {
        *record = -1;
        return false;
    }
};

bool plainTag(std::u16string_view tag) {
    if (tag.empty() || tag.size() > 16) return false;
    for (char16_t c : tag)
        if (c <= u' ' || c > u'~' || c == u'=') return false;
    return true;
}

std::string encodeRow(const std::vector<RowField>& fields) {
    std::string out;
    for (const RowField& f : fields) {
        if (!plainTag(f.tag)) continue;
        out += '\t';
        out += toUtf8(f.tag);
        out += f.number ? "=N" + std::to_string(f.value) : "=T" + escapeListText(toUtf8(f.text));
    }
    return out;
}

// The fields of a line after its path ("\t<tag>=<kind><value>" each); false when one is damaged.
bool decodeRow(std::string_view text, std::vector<RowField>& fields) {
    while (!text.empty()) {
        if (text.front() != '\t') return false;
        text.remove_prefix(1);
        const std::size_t end = std::min(text.find('\t'), text.size());
        const std::string_view field = text.substr(0, end);
        text.remove_prefix(end);
        const std::size_t eq = field.find('=');
        if (eq == std::string_view::npos || eq + 1 >= field.size()) return false;
        RowField f;
        f.tag = toUtf16(field.substr(0, eq));
        if (!plainTag(f.tag)) return false;
        const std::string_view value = field.substr(eq + 2);
        if (field[eq + 1] == 'N') {
            const std::string digits(value);
            char* stop = nullptr;
            errno = 0;
            const long long n = std::strtoll(digits.c_str(), &stop, 10);
            if (digits.empty() || *stop != '\0' || errno || n < INT32_MIN || n > INT32_MAX)
                return false;
            f.number = true;
            f.value = static_cast<std::int32_t>(n);
        } else if (field[eq + 1] == 'T') {
            std::string raw;
            if (!unescapeListText(value, raw)) return false;
            f.text = toUtf16(raw);
        } else {
            return false;
        }
        fields.push_back(std::move(f));
    }
    return true;
}

// A path the list may name: inside the player, no drive, no way up out of its folders.
bool plainRelativePath(std::u16string_view path) {
    if (path.empty() || path.front() == u'\\' || path.find(u':') != std::u16string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(u'\\', start);
        const std::u16string_view part = path.substr(start, end - start);
        if (part.empty() || part == u"." || part == u"..") return false;
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

struct PendingEntry {
    std::uint64_t size;
    std::u16string path;        // from the player's root
    std::vector<RowField> row;  // empty: the row is read from the file's own tags
};

// The entries of a list, or false when it is damaged. A last line without its end is an entry
// whose write the unplug cut short: its copy had not counted as done, so it is left out.
bool parsePendingList(const std::string& text, std::vector<PendingEntry>& entries) {
    const bool first = text.compare(0, kFirstHeader.size(), kFirstHeader) == 0;
    const bool second = text.compare(0, kSecondHeader.size(), kSecondHeader) == 0;
    if (!first && !second && text.compare(0, kHeader.size(), kHeader) != 0) return false;
    // The earlier forms wrote paths as they were (one with a tab or a line end made the list
    // damaged); this one escapes them.
    const bool escaped = !first && !second;
    std::size_t pos = kHeader.size();
    for (;;) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) return true;
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // This form escapes every line end: a raw one is a list made or changed by another hand.
        if (escaped && line.find('\r') != std::string::npos) return false;
        const std::size_t space = line.find(' ');
        if (space == 0 || space == std::string::npos || space > 20) return false;
        std::uint64_t size = 0;
        for (std::size_t i = 0; i < space; ++i) {
            if (line[i] < '0' || line[i] > '9') return false;
            size = size * 10 + static_cast<std::uint64_t>(line[i] - '0');
        }
        // A path as written holds no tab: what follows one is the row.
        const std::size_t tab = std::min(line.find('\t', space), line.size());
        const std::string_view written = std::string_view(line).substr(space + 1, tab - space - 1);
        std::string raw;
        if (!escaped)
            raw = written;
        else if (!unescapeListText(written, raw))
            return false;
        std::u16string path = toUtf16(raw);
        // A copy to a name with a control character is refused before it begins: no entry of
        // ours names one.
        if (!plainRelativePath(path) ||
            (escaped && std::any_of(path.begin(), path.end(), [](char16_t c) { return c < 0x20; })))
            return false;
        std::vector<RowField> row;
        if (!decodeRow(std::string_view(line).substr(tab), row)) return false;
        entries.push_back({size, std::move(path), std::move(row)});
    }
}

// An entry's line as this form writes it.
std::string entryLine(std::uint64_t size, std::u16string_view path, const std::string& row) {
    return std::to_string(size) + " " + escapeListText(toUtf8(path)) + row + "\n";
}

// The row a list entry carries belongs to the entry's own file: one naming another (FPTH and
// FNAM) would give that file a record the copy never made.
bool rowNamesItsEntry(const std::vector<RowField>& row, std::u16string_view path) {
    const PlayerPath own = splitPlayerPath(path);
    for (const RowField& f : row) {
        if (f.number) continue;
        if ((f.tag == u"FPTH" && f.text != own.folder) || (f.tag == u"FNAM" && f.text != own.name))
            return false;
    }
    return true;
}

// Takes the last whole line of a list's text (after its header) that is `line` out of it; false
// when there is none.
bool eraseLastLine(std::string& text, const std::string& line) {
    std::size_t at = text.rfind(line);
    while (at != std::string::npos && at > 0 && text[at - 1] != '\n')
        at = at > 0 ? text.rfind(line, at - 1) : std::string::npos;
    if (at == std::string::npos || at < kHeader.size()) return false;
    text.erase(at, line.size());
    return true;
}

bool readWhole(const std::u16string& path, std::string& text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buffer[16384];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(h, buffer, sizeof buffer, &got, nullptr) != FALSE) && got > 0)
        text.append(buffer, got);
    CloseHandle(h);
    // The room the list holds for a queue's entries (NULs) is no text.
    text = listTextOf(text);
    return ok;
}

// The list written again without the entries `gone` picks, and removed once none is left; a
// list that does not read is left as it is (the next connection sets it aside).
void rewriteWithout(const std::u16string& list,
                    const std::function<bool(const PendingEntry&)>& gone) {
    std::string text;
    std::vector<PendingEntry> entries;
    if (list.empty() || !readWhole(list, text) || !parsePendingList(text, entries)) return;
    std::string kept(kHeader);
    bool changed = false;
    for (const PendingEntry& e : entries) {
        if (gone(e))
            changed = true;
        else
            kept += entryLine(e.size, e.path, encodeRow(e.row));
    }
    if (kept.size() == kHeader.size())
        DeleteFileW(list.c_str());
    else if (changed)
        writeFileReplacing(list, paddedListText(kept));
}

bool sizeOf(const std::u16string& path, std::uint64_t& size) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

// The folders of the player that deferred copies put songs in, each with its final backslash:
// the music folder, and the sync folder, where a sync of pictures puts their songs (named from
// the player's root, or with the root in front). Pictures (the photos folder, the sync folder)
// never get a row, and the program sends nothing to the audiobook folder through this link.
std::vector<std::u16string> songFolders(std::u16string_view node, std::u16string_view root) {
    std::vector<std::u16string> folders;
    PCRegistryUtils settings;
    std::u16string music;
    settings.getMusicFolder(node, music);
    if (!music.empty() && music.back() != u'\\') music += u'\\';
    if (!music.empty()) folders.push_back(music);
    const PCPreferencePaths preferences;
    std::u16string sync;
    if (!PCPreferencePaths::readText(HKEY_CURRENT_USER, preferences.contentSync().c_str(),
                                     u"PortableContentSyncDefaultDir", &sync))
        return folders;
    sync = std::u16string(PCPreferencePaths::playerSyncBelowRoot(sync, root));
    while (!sync.empty() && sync.front() == u'\\')
        sync.erase(0, 1);
    while (!sync.empty() && sync.back() == u'\\')
        sync.pop_back();
    // The player's root would take in its system files: a sync folder is one below it.
    if (sync.empty() || !plainRelativePath(sync)) return folders;
    folders.push_back(sync + u'\\');
    return folders;
}

}  // namespace

std::u16string CPCQsStorageLink7::pendingListPath() {
    std::u16string name, folder, full;
    if (!getDatabaseLocation(name, folder, full)) return {};
    while (full.size() > 3 && full.back() == u'\\')
        full.pop_back();
    return full + u".pending";
}

std::u16string CPCQsStorageLink7::awaitingRecordsListPath() {
    std::u16string name, folder, full;
    if (!getDatabaseLocation(name, folder, full)) return {};
    return awaitingRecordsList(full);
}

std::string CPCQsStorageLink7::pendingLine(const std::u16string& path, std::uint64_t size,
                                           const std::string& row) {
    // Destinations were checked to lie inside the root before their copy began.
    if (path.size() <= root_.size()) return {};
    return entryLine(size, std::u16string_view(path).substr(root_.size()), row);
}

std::string CPCQsStorageLink7::pendingRowOf(const PCSongRecord& song,
                                            const std::u16string& destination) {
    RowCapture capture;
    if (!fillRecordFromSongRecord(song, &capture, destination)) return {};
    return encodeRow(capture.fields);
}

std::string CPCQsStorageLink7::pendingRowOfRecord(PCMirrorBookRecord* record) {
    RowCapture capture;
    fillRecordFromCompactionEntry(compactionEntryOf(record), &capture);
    return encodeRow(capture.fields);
}

bool CPCQsStorageLink7::fillRecordFromPendingRow(const std::string& row,
                                                 PCMirrorBookRecord* record) {
    std::vector<RowField> fields;
    if (!record || !decodeRow(row, fields) || fields.empty()) return false;
    for (const RowField& f : fields) {
        if (f.number)
            record->setInt(f.tag, f.value);
        else
            record->setString(f.tag, f.text);
    }
    return true;
}

HANDLE CPCQsStorageLink7::heldPendingList(const std::u16string& list) {
    // The held handle while it is still the file under the list's name (every field of its
    // identity through the handle and through the name agree: a file put in its place differs
    // at least in its number, which no other file takes while this one is open).
    if (pendingListHandle_) {
        talmo::fs::FileIdentity held, named;
        LARGE_INTEGER start{};
        if (pendingListHeldPath_ == list && talmo::fs::fileIdentityOf(pendingListHandle_, held) &&
            talmo::fs::fileIdentity(list, named) && held == named &&
            SetFilePointerEx(pendingListHandle_, start, nullptr, FILE_BEGIN))
            return pendingListHandle_;
        closePendingList();
    }
    HANDLE h = CreateFileW(list.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    pendingListHandle_ = h;
    pendingListHeldPath_ = list;
    return h;
}

void CPCQsStorageLink7::closePendingList() {
    if (pendingListHandle_) CloseHandle(pendingListHandle_);
    pendingListHandle_ = nullptr;
    pendingListHeldPath_.clear();
}

bool CPCQsStorageLink7::keepPendingCopy(const std::u16string& list, const std::string& line) {
    if (list.empty() || line.empty()) return false;
    bool ok = false;
    // Held from one copy's entry to the next (see closePendingList).
    HANDLE h = heldPendingList(list);
    std::string head(kHeader.size(), '\0');
    DWORD got = 0;
    const bool current = h != INVALID_HANDLE_VALUE &&
                         ReadFile(h, head.data(), static_cast<DWORD>(head.size()), &got, nullptr) &&
                         got == head.size() && head == kHeader;
    if (current) {
        // Appended in the room the list was made with (no cluster changes) and forced: the
        // entry is on the disk before the copy's end record goes out.
        ok = writeListInPlace(h, line, true, true);
    } else {
        closePendingList();
        // A list of an earlier form (left by an earlier version's unplug) is written again in
        // this one with the new entry; one that does not read is kept aside as it is and this
        // entry starts a list of its own. The first entry makes the list.
        std::string text(kHeader);
        std::string old;
        std::vector<PendingEntry> entries;
        if (h != INVALID_HANDLE_VALUE && readWhole(list, old)) {
            if (parsePendingList(old, entries)) {
                for (const PendingEntry& e : entries)
                    text += entryLine(e.size, e.path, encodeRow(e.row));
            } else {
                MoveFileExW(list.c_str(), (list + u".damaged").c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
            }
        }
        ok = writeFileReplacing(list, paddedListText(text + line));
    }
    if (!ok) {
        // The cause stays for the copy's failure status.
        const DWORD cause = GetLastError();
        OutputDebugStringW(
            (u"The list of copies awaiting their rows could not be written: " + list).c_str());
        SetLastError(cause);
    }
    return ok;
}

void CPCQsStorageLink7::unlistPendingCopy(const std::u16string& list, const std::string& line) {
    closePendingList();
    std::string text;
    if (list.empty() || line.empty() || !readWhole(list, text) ||
        text.compare(0, kHeader.size(), kHeader) != 0)
        return;
    // A copy of the same file listed before keeps its own line.
    if (!eraseLastLine(text, line)) return;
    if (text.size() == kHeader.size())
        DeleteFileW(list.c_str());
    else
        writeFileReplacing(list, paddedListText(text));
}

void CPCQsStorageLink7::unlistPendingLines(const std::u16string& list,
                                           const std::vector<std::string>& lines) {
    if (list.empty() || lines.empty()) return;
    HANDLE h = heldPendingList(list);
    std::string bytes;
    if (h == INVALID_HANDLE_VALUE) return;
    char buffer[16384];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    std::string text = listTextOf(bytes);
    if (text.compare(0, kHeader.size(), kHeader) != 0) return;
    bool changed = false;
    for (const std::string& line : lines)
        changed = eraseLastLine(text, line) || changed;
    if (changed) writeListInPlace(h, text, false, false, &bytes);
}

void CPCQsStorageLink7::dropPendingList() {
    closePendingList();
    const std::u16string list = pendingListPath();
    if (!list.empty()) DeleteFileW(list.c_str());
}

void CPCQsStorageLink7::unlistSettledCopies(const std::vector<std::u16string>& settled) {
    closePendingList();
    if (settled.empty()) return;
    rewriteWithout(pendingListPath(), [&](const PendingEntry& e) {
        const std::u16string path = root_ + e.path;
        return std::any_of(settled.begin(), settled.end(),
                           [&](const std::u16string& p) { return equalNoCase(p, path); });
    });
}

bool CPCQsStorageLink7::rowAlreadyWritten(std::u16string_view path, const std::string& row,
                                          std::int32_t& index) {
    std::vector<RowField> fields;
    if (!decodeRow(row, fields) || fields.empty()) return false;
    const PlayerPath p = splitPlayerPath(path);
    std::int32_t found = -1;
    if (!engine_->findRecordByPathIndexed(p.folder + p.name, &found) || !engine_->moveTo(found))
        return false;
    PCMirrorBookRecord* record = engine_->getCurrentRecord();
    if (!record) return false;
    for (const RowField& f : fields) {
        std::int32_t number = 0;
        std::u16string text;
        if (f.number) {
            if (!record->getInt(f.tag, &number) || number != f.value) return false;
            continue;
        }
        // The row holds the library's whole text; the record holds what the column keeps of it
        // (a long title or comment is cut to the column's width).
        std::u16string stored;
        if (!engine_->storedText(f.tag, f.text, &stored)) stored = f.text;
        if (!record->getString(f.tag, &text) || text != stored) return false;
    }
    index = found;
    return true;
}

void CPCQsStorageLink7::addRowsLeftPending() {
    closePendingList();
    // A session already holding copies of its own has no unplug behind it.
    if (!engine_ || !pendingCopies_.empty()) return;
    const std::u16string list = pendingListPath();
    if (list.empty()) return;
    // The rows wait for the volume's check: each write could allocate onto a damaged chain.
    if (volumeNeedsCheck()) return;
    std::string text;
    const bool listed = readWhole(list, text);
    std::vector<PendingEntry> entries;
    if (listed && !parsePendingList(text, entries)) {
        // Kept aside as it is, for a look, and never read again; its copies stay on the
        // player and the next listing gives them rows.
        MoveFileExW(list.c_str(), (list + u".damaged").c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        OutputDebugStringW((u"The list of copies awaiting their rows is damaged; kept as " + list +
                            u".damaged, no rows were added from it")
                               .c_str());
        return;
    }
    const std::vector<std::u16string> folders = songFolders(nodeId_, root_);
    for (const PendingEntry& e : entries) {
        const std::u16string path = root_ + e.path;
        // Copies that wait for their rows are songs of those folders, and a row is its own
        // entry's: a line naming anything else (the player's system files) is not a copy of
        // ours and gets no record.
        const bool inFolder =
            std::any_of(folders.begin(), folders.end(), [&](const std::u16string& folder) {
                return e.path.size() > folder.size() &&
                       equalNoCase(std::u16string_view(e.path).substr(0, folder.size()), folder);
            });
        if (!inFolder || !rowNamesItsEntry(e.row, path)) continue;
        std::uint64_t size = 0;
        // Gone, or not the file that was copied (another size): no row.
        if (!sizeOf(path, size) || size != e.size) continue;
        if (std::find(pendingCopies_.begin(), pendingCopies_.end(), path) == pendingCopies_.end())
            pendingCopies_.push_back(path);
        // The last line of a path is its last copy.
        if (e.row.empty())
            pendingRows_.erase(path);
        else
            pendingRows_[path] = encodeRow(e.row);
    }
    // This list's entries noted on the list every program reads too (a removal of these windows
    // cut off before its files went) leave that list once their rows are written or their files
    // are gone, as they leave this one.
    std::vector<std::string> noted, ours;
    const std::u16string awaitingList = awaitingRecordsListPath();
    readAwaitingRecords(awaitingList, noted);
    for (const PendingEntry& e : entries) {
        const std::string entry = talmo::toUtf8(e.path);
        if (std::find(noted.begin(), noted.end(), entry) != noted.end()) ours.push_back(entry);
    }
    if (pendingCopies_.empty()) {
        if (listed) dropPendingList();
        unnoteAwaitingRecords(awaitingList, ours);
        return;
    }
    // Entries that will never have a row leave the list; those waiting stay until theirs is
    // written.
    if (listed)
        rewriteWithout(list, [&](const PendingEntry& e) {
            return std::find(pendingCopies_.begin(), pendingCopies_.end(), root_ + e.path) ==
                   pendingCopies_.end();
        });
    // The queue's end that the unplug cut off: the rows are written, and their entries leave
    // the list. Still under both locks: nothing reads the database or the list in between.
    VARIANT ids;
    VariantInit(&ids);
    writeRows(nullptr, 1, &ids);
    if (ids.vt == (VT_BYREF | VT_I1) && ids.byref) CoTaskMemFree(ids.byref);
    std::erase_if(ours, [&](const std::string& entry) {
        const std::u16string path = root_ + talmo::toUtf16(entry);
        return std::any_of(pendingCopies_.begin(), pendingCopies_.end(),
                           [&](const std::u16string& p) { return equalNoCase(p, path); });
    });
    unnoteAwaitingRecords(awaitingList, ours);
}

}  // namespace talmo::devices
