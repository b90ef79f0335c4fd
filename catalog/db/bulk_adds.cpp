// Bulk adds: lists of songs and pictures (a crawl's results, CD tracks, the player's own
// database) stored in one pass, with progress reports and a cancel.
//
// A bulk add is the library's hot path, so it works from keys it keeps for the length of the
// call: the artist, album, title and genre keys it has met, the host keys, and the songs and
// pictures by path. When the list is large beside a table, the table's keys are read once at the
// start (one scan) instead of being looked up row by row. New rows go through table recordsets
// bound once; the whole list is one transaction, which also keeps every other thread's work on
// the connection out until it ends, so the keys kept stay true. A media add handed its songs one
// at a time stores them in short transactions instead, and reads the keys again when another
// user changed the library between them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "operations_internal.h"

using talmo::com::Variant;

namespace {

// Letter case folded as the database folds it (A-Z only).
inline char16_t folded(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

// Four UTF-16 units with A-Z folded to a-z, all at once.
inline std::uint64_t folded4(std::uint64_t x) {
    constexpr std::uint64_t kHigh = 0x8000800080008000ull;
    // Units below 0x8000 with their top bit clear: the sums carry into no other unit.
    std::uint64_t low = x & ~kHigh;
    std::uint64_t atLeastA = low + 0x7fbf7fbf7fbf7fbfull;  // top bit: unit >= 'A'
    std::uint64_t pastZ = low + 0x7fa57fa57fa57fa5ull;     // top bit: unit > 'Z'
    std::uint64_t upper = atLeastA & ~pastZ & ~x & kHigh;
    return x | (upper >> 10);  // 0x8000 >> 10 is the case bit 0x20
}

inline std::uint64_t mixed(std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * 0x9e3779b97f4a7c15ull;
    return h ^ (h >> 32);
}

// Hash of a text with its letter case folded, four units at a time.
std::size_t foldedHash(std::u16string_view t) {
    const char16_t* p = t.data();
    std::size_t n = t.size();
    std::uint64_t h = 0x243f6a8885a308d3ull ^ n;
    for (; n >= 4; n -= 4, p += 4) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        h = mixed(h, folded4(x));
    }
    if (n) {
        std::uint64_t x = 0;
        std::memcpy(&x, p, n * 2);
        h = mixed(h, folded4(x));
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

bool foldedEqual(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    if (a == b) return true;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (folded(a[i]) != folded(b[i])) return false;
    }
    return true;
}

// A text with its hash: a lookup hashes its text once.
struct TextProbe {
    std::u16string_view text;
    std::size_t hash;
    explicit TextProbe(std::u16string_view t) : text(t), hash(foldedHash(t)) {}
};

// Keys by text, texts compared as the database compares them. An open-addressing table of
// hashes and keys, the texts one after another in blocks: a lookup reads one slot (and the text
// only when the hashes agree), and growing never hashes or moves a text again. The texts stay
// where they were first put: a buffer grown by doubling would copy them each time into fresh
// memory, and on a large add those page faults cost more than the inserts around them.
class KeyMap {
  public:
    bool complete = false;  // every row of the table is in the map

    std::size_t size() const { return count_; }
    // Room for `count` texts without the table growing.
    void reserve(std::size_t count) {
        std::size_t size = slots_.empty() ? 64 : slots_.size();
        while (size < 2 * count)
            size *= 2;
        if (size > slots_.size()) regrow(size);
    }
    bool find(const TextProbe& t, std::int32_t& key) const {
        if (slots_.empty()) return false;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = t.hash & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (!s.text) return false;
            if (s.hash == t.hash && foldedEqual(textAt(s), t.text)) {
                key = s.key;
                return true;
            }
        }
    }
    // The first row of a text keeps it (the lookups answer the first row too).
    void add(const TextProbe& t, std::int32_t key) {
        if (2 * (count_ + 1) > slots_.size()) regrow(slots_.empty() ? 64 : 2 * slots_.size());
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = t.hash & mask;
        for (;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (!s.text) break;
            if (s.hash == t.hash && foldedEqual(textAt(s), t.text)) return;
        }
        slots_[i] = Slot{t.hash, keep(t.text), static_cast<std::uint32_t>(t.text.size()), key};
        ++count_;
    }

  private:
    struct Slot {
        std::size_t hash;
        const char16_t* text = nullptr;  // in a block; null: an empty slot
        std::uint32_t length;
        std::int32_t key;
    };
    static constexpr std::size_t kBlockUnits = 16 * 1024;
    std::vector<Slot> slots_;                          // a power of two, at most half used
    std::vector<std::unique_ptr<char16_t[]>> blocks_;  // of kBlockUnits each
    std::vector<std::unique_ptr<char16_t[]>> long_;
    std::size_t blockUsed_ = kBlockUnits;  // of the last block
    std::size_t count_ = 0;

    static std::u16string_view textAt(const Slot& s) { return {s.text, s.length}; }
    // A copy of the text in the blocks (an empty text gets a place too: a slot's text is never
    // null).
    const char16_t* keep(std::u16string_view text) {
        const std::size_t units = std::max<std::size_t>(text.size(), 1);
        if (units > kBlockUnits / 4) {
            // A long text gets room of its own.
            long_.push_back(std::make_unique_for_overwrite<char16_t[]>(units));
            std::copy(text.begin(), text.end(), long_.back().get());
            return long_.back().get();
        }
        if (kBlockUnits - blockUsed_ < units) {
            blocks_.push_back(std::make_unique_for_overwrite<char16_t[]>(kBlockUnits));
            blockUsed_ = 0;
        }
        char16_t* at = blocks_.back().get() + blockUsed_;
        std::copy(text.begin(), text.end(), at);
        blockUsed_ += units;
        return at;
    }
    void regrow(std::size_t size) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(size, Slot{});
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (!s.text) continue;
            std::size_t i = s.hash & mask;
            while (slots_[i].text)
                i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
};

// The units of a text buffer before its terminating zero (all of them when it has none), four
// units at a time.
inline std::size_t textLength(const char* text, std::size_t units) {
    constexpr std::uint64_t kOnes = 0x0001000100010001ull, kHigh = 0x8000800080008000ull;
    std::size_t len = 0;
    for (; len + 4 <= units; len += 4) {
        std::uint64_t x;
        std::memcpy(&x, text + 2 * len, 8);
        if (((x - kOnes) & ~x & kHigh) != 0) break;  // a zero unit among the four
    }
    for (; len < units; ++len) {
        char16_t u;
        std::memcpy(&u, text + 2 * len, 2);
        if (u == 0) break;
    }
    return len;
}

// The text of a column of a row buffer, without a copy (empty for a null).
template <class Row>
std::u16string_view textOf(const Row& row, int n) {
    const TableDef& t = RowTable<Row>::def();
    if (row.status[n] != kStatusValue) return {};
    const char* buf = reinterpret_cast<const char*>(&row) + t.columns[n].bufferOffset;
    std::size_t len = textLength(buf, static_cast<std::size_t>(t.columns[n].bufferSize / 2));
    return {reinterpret_cast<const char16_t*>(buf), len};
}

// Copies the values of a row buffer: each column's value (a text up to its terminating zero),
// the length and the status words. The room after a text's end is left as it was: nothing
// reads past the end, and most of a song's buffer is unused text room.
template <class Row>
void copyValues(Row& to, const Row& from) {
    const TableDef& t = RowTable<Row>::def();
    char* d = reinterpret_cast<char*>(&to);
    const char* s = reinterpret_cast<const char*>(&from);
    for (int n = 0; n < t.count; ++n) {
        const ColumnDef& c = t.columns[n];
        const std::size_t at = static_cast<std::size_t>(c.bufferOffset);
        if (c.dataType == kTypeLong) {
            std::memcpy(d + at, s + at, 4);
        } else if (c.dataType == kTypeDate) {
            std::memcpy(d + at, s + at, 8);
        } else {
            const std::size_t units = static_cast<std::size_t>(c.bufferSize) / 2;
            std::size_t len = textLength(s + at, units);
            std::memcpy(d + at, s + at, 2 * std::min(len + 1, units));
        }
    }
    const std::size_t words = 4 * static_cast<std::size_t>(t.count);
    std::memcpy(d + t.lengthOffset, s + t.lengthOffset, words);
    std::memcpy(d + t.statusOffset, s + t.statusOffset, words);
}

// Reads every key and text of a table into the map, in key order. Throws ComError.
void readAll(PCDatabaseUtils& db, const std::u16string& sql, KeyMap& map) {
    _RecordsetPtr rs = catalogops::select(db, sql, {});
    for (auto& row : catalogops::allRows(rs.get())) {
        std::int32_t key = 0;
        std::u16string text;
        if (row.size() < 2 || !catalogops::asLong(row[0], key) ||
            !catalogops::asText(row[1], text)) {
            continue;
        }
        map.add(TextProbe(text), key);
    }
    rs->Close();
    map.complete = true;
}

// True when reading the whole table costs less than looking `items` texts up one by one: the
// highest key bounds the number of rows.
bool worthReading(PCDatabaseUtils& db, const char16_t* table, const char16_t* key,
                  std::size_t items) {
    _RecordsetPtr rs =
        catalogops::select(db, std::u16string(u"SELECT MAX(") + key + u") FROM " + table, {});
    std::int32_t highest = 0;
    if (!rs->GetEndOfFile()) {
        catalogops::asLong(rs->GetFields()->GetItem(Variant(LONG(0)))->GetValue(), highest);
    }
    rs->Close();
    return static_cast<std::size_t>(highest) <= 4 * items + 256;
}

// A table recordset with a row binding bound to it once; rows are appended through it.
template <class Binding>
struct BoundTable {
    _RecordsetPtr rs;
    IADORecordBindingPtr binder;
    std::unique_ptr<Binding> binding = std::make_unique<Binding>();

    void open(PCDatabaseUtils& db, const char16_t* table) {
        rs = db.openTable(table);
        binder = rs.template as<IADORecordBinding>();
        if (!binder) talmo::com::throwComError(E_NOINTERFACE);
        talmo::com::check(binder->BindToRecordset(binding.get()));
    }
    // Appends the binding's row; afterwards the row holds the stored row with its new key.
    void append() { talmo::com::check(binder->AddNew(binding.get())); }
    // Closed, it opens again at the next use.
    void close() {
        _RecordsetPtr open = std::move(rs);
        binder = nullptr;
        if (open && open->GetState() != adStateClosed) open->Close();
    }
    ~BoundTable() {
        try {
            close();
        } catch (...) {
        }
    }
};

}  // namespace

// Progress of a bulk add of n items: the percent after item i is i * (100 / n), the step taken
// in single precision and the product truncated.
struct PCDatabaseUtils::BulkProgress {
    PCDatabaseStatusSink* sink;
    float step = 0.0f;
    BulkProgress(PCDatabaseStatusSink* s, std::size_t n)
        : sink(s), step(n ? static_cast<float>(1.0 / static_cast<double>(n) * 100.0) : 0.0f) {}
    void report(std::u16string_view text, LONG percent) const {
        if (sink) sink->onDatabaseStatus(3, text, percent);
    }
    void item(std::u16string_view text, std::size_t i) const {
        report(text, static_cast<LONG>(static_cast<float>(i) * step));
    }
};

// The keys and bound tables of one bulk add.
class PCDatabaseUtils::BulkSession {
  public:
    enum class Outcome { Stored, Skipped, Stop };

    BulkSession(PCDatabaseUtils& db, std::size_t items) : db_(db), items_(items) {}

    // Reads the keys of the tables that the list is large beside. Throws ComError.
    void prepareSongs() {
        struct Lookup {
            KeyMap& map;
            const char16_t *table, *key, *text;
        };
        for (const Lookup& l : {Lookup{artists_, u"Artists", u"ArtistID", u"Artist"},
                                Lookup{albums_, u"Albums", u"AlbumID", u"Album"},
                                Lookup{titles_, u"Titles", u"TitleID", u"Title"},
                                Lookup{genres_, u"Genres", u"GenreID", u"Genre"}}) {
            if (worthReading(db_, l.table, l.key, items_)) {
                readAll(db_,
                        std::u16string(u"SELECT ") + l.key + u", " + l.text + u" FROM " + l.table +
                            u" ORDER BY " + l.key,
                        l.map);
            }
        }
        if (worthReading(db_, u"Songs", u"SongID", items_)) {
            readAll(db_, u"SELECT SongID, FilePath FROM Songs ORDER BY SongID", songPaths_);
            readAll(db_,
                    u"SELECT SongID, ExternalSongID FROM Songs WHERE ExternalSongID IS NOT "
                    u"NULL ORDER BY SongID",
                    songExternal_);
        }
        // Nearly every song of a large add is new: its path joins the map.
        songPaths_.reserve(songPaths_.size() + items_);
        songs_.open(db_, u"Songs");
    }
    // Closes every table the songs were stored through (they open again when needed).
    void closeSongTables() {
        for (auto* t : {&songs_, &rewrites_})
            t->close();
        artistRows_.close();
        albumRows_.close();
        titleRows_.close();
    }
    void prepareImages() {
        if (worthReading(db_, u"Images", u"ImageID", items_)) {
            readAll(db_, u"SELECT ImageID, FilePath FROM Images ORDER BY ImageID", imagePaths_);
        }
        images_.open(db_, u"Images");
    }
    void closeSongs() {
        songs_.close();
        rewrites_.close();
    }
    void closeImages() { images_.close(); }

    const std::u16string& currentPath() const { return currentPath_; }

    enum class Run { Done, Cancelled, Failed };
    // Stores the songs in order with a progress report after each; a cancel ends the loop.
    // `processed`: the songs taken up, the failed one included.
    Run storeSongs(const std::vector<PCSongRecord*>& songs, std::vector<std::int32_t>& keys,
                   const BulkProgress& progress, bool& skipped, std::size_t& processed) {
        processed = 0;
        for (std::size_t i = 0; i < songs.size(); ++i) {
            if (db_.cancelRequested()) {
                db_.resetCancel();
                return Run::Cancelled;
            }
            ++processed;
            std::int32_t key = 0;
            Outcome o = songs[i] ? storeSong(*songs[i], key) : Outcome::Skipped;
            if (o == Outcome::Stop) return Run::Failed;
            if (o == Outcome::Stored) {
                keys.push_back(key);
            } else {
                skipped = true;
            }
            progress.item(currentPath_, i);
        }
        return Run::Done;
    }

    // Stores one song: its lookup rows, then its row (new, or the matched row rewritten).
    // Throws ComError when the database refuses a row.
    Outcome storeSong(PCSongRecord& record, std::int32_t& key) {
        const SongsRow& in = *record.getBuffer();
        std::int32_t artist = 0, album = 0, title = 0, genre = 0;
        if (!lookup(artists_, artistRows_, u"Artists", u"Artist", u"ArtistID",
                    textOf(in, kSongArtist), artist) ||
            !lookup(albums_, albumRows_, u"Albums", u"Album", u"AlbumID", textOf(in, kSongAlbum),
                    album) ||
            !lookup(titles_, titleRows_, u"Titles", u"Title", u"TitleID", textOf(in, kSongTitle),
                    title) ||
            !lookupGenre(textOf(in, kSongGenre), genre)) {
            return Outcome::Skipped;
        }
        record.setArtistID(artist);
        record.setAlbumID(album);
        record.setGenreID(genre);
        record.setTitleID(title);

        std::u16string_view path = textOf(in, kSongFilePath);
        currentPath_.assign(path);
        std::u16string_view external = textOf(in, kSongExternalSongID);
        const TextProbe pathProbe(path), externalProbe(external);
        bool byExternal = record.getSourceTypeEnum() == 5;
        std::int32_t found = 0;
        // An empty path or external key is stored as a null, which matches no song.
        std::u16string_view matchText = byExternal ? external : path;
        bool matched =
            !matchText.empty() &&
            (byExternal ? match(songExternal_, u"Songs", u"ExternalSongID", u"SongID",
                                externalProbe, found)
                        : match(songPaths_, u"Songs", u"FilePath", u"SongID", pathProbe, found));

        std::int32_t host = 0;
        if (!hostKey(record.getSourceTypeEnum(), host)) return Outcome::Stop;
        record.setHostDeviceID(host);
        if (matched) record.setSongID(found);

        if (!matched) {
            if (!songs_.rs) songs_.open(db_, u"Songs");
            SongsRow& row = songs_.binding->row;
            copyValues(row, in);
            PCDatabaseUtils::prepareSongRow(row);
            songs_.append();
            key = row.SongID;
            record.setSongID(key);
            if (!path.empty()) songPaths_.add(pathProbe, key);
            if (!external.empty()) songExternal_.add(externalProbe, key);
            return Outcome::Stored;
        }
        if (!rewrite(in, found)) return Outcome::Skipped;  // reported, not passed off as stored
        key = found;
        return Outcome::Stored;
    }

    // Stores one picture: a new row, or the key of the picture already listed.
    void storeImage(PCImageRecord& record, std::int32_t& key) {
        const ImagesRow& in = *record.getBuffer();
        std::u16string_view path = textOf(in, kImageFilePath);
        currentPath_.assign(path);
        const TextProbe pathProbe(path);
        std::int32_t found = 0;
        if (!path.empty() &&
            match(imagePaths_, u"Images", u"FilePath", u"ImageID", pathProbe, found)) {
            record.setImageID(found);
            key = found;
            return;
        }
        ImagesRow& row = images_.binding->row;
        copyValues(row, in);
        images_.append();
        key = row.ImageID;
        record.setImageID(key);
        if (!path.empty()) imagePaths_.add(pathProbe, key);
    }

  private:
    bool match(KeyMap& map, const char16_t* table, const char16_t* column,
               const char16_t* keyColumn, const TextProbe& text, std::int32_t& key) {
        if (map.find(text, key)) return true;
        if (map.complete) return false;
        std::int32_t found = 0;
        if (FAILED(db_.getPKFromStrField(table, column, text.text, keyColumn, found))) return false;
        map.add(text, found);
        key = found;
        return true;
    }

    // Rewrites the song of a key from the row (every written column). One table recordset
    // serves every rewrite of the call: its filter selects the song's row.
    bool rewrite(const SongsRow& in, std::int32_t songID) {
        try {
            if (!rewrites_.rs) rewrites_.open(db_, u"Songs");
            rewrites_.rs->PutFilter(Variant(u"SongID = " + catalogops::decimal(songID)));
            if (rewrites_.rs->GetRecordCount() != 1) return false;
            SongsRow& row = rewrites_.binding->row;
            copyValues(row, in);
            PCDatabaseUtils::prepareSongRow(row);
            talmo::com::check(rewrites_.binder->Update(rewrites_.binding.get()));
            return true;
        } catch (...) {
            // The row stays as it was; the song is reported as not stored.
            db_.dropErrors();
            try {
                rewrites_.rs->CancelUpdate();
            } catch (...) {
            }
            return false;
        }
    }

    // The key of a text of Artists, Albums or Titles, the row added when it is missing. An
    // empty text is stored as a zero-length text so that it is found again.
    template <class Binding>
    bool lookup(KeyMap& map, BoundTable<Binding>& table, const char16_t* tableName,
                const char16_t* column, const char16_t* keyColumn, std::u16string_view text,
                std::int32_t& key) {
        const TextProbe probe(text);
        if (match(map, tableName, column, keyColumn, probe, key)) return true;
        using Row = decltype(Binding::row);
        if (!table.rs) table.open(db_, tableName);
        Row& row = table.binding->row;
        RowOps<Row>::clear(row);
        RowOps<Row>::setLong(row, 0, 0);
        std::u16string t(text);
        RowOps<Row>::setString(row, 1, t.c_str());
        row.status[1] = 0;
        table.append();
        key = RowOps<Row>::getLong(row, 0);
        map.add(probe, key);
        return true;
    }

    bool lookupGenre(std::u16string_view text, std::int32_t& key) {
        const TextProbe probe(text);
        if (match(genres_, u"Genres", u"Genre", u"GenreID", probe, key)) return true;
        if (!presetKnown_) {
            presetOk_ = SUCCEEDED(db_.newGenrePreset(preset_));
            presetKnown_ = true;
        }
        if (!presetOk_) return false;
        auto b = std::make_unique<GenresRowBinding>();
        RowOps<GenresRow>::clear(b->row);
        RowOps<GenresRow>::setLong(b->row, 0, 0);
        std::u16string t(text);
        RowOps<GenresRow>::setString(b->row, 1, t.c_str());
        b->row.status[1] = 0;
        RowOps<GenresRow>::setLong(b->row, 2, 0);
        RowOps<GenresRow>::setLong(b->row, 3, preset_);
        if (FAILED(db_.insertRecord(u"Genres", b.get()))) return false;
        key = b->row.GenreID;
        genres_.add(probe, key);
        return true;
    }

    bool hostKey(std::int32_t sourceType, std::int32_t& key) {
        int i = sourceType == 4 ? 1 : 0;
        if (!hostKnown_[i]) {
            hostOk_[i] = SUCCEEDED(db_.getHostDeviceID(sourceType, host_[i]));
            hostKnown_[i] = true;
        }
        key = host_[i];
        return hostOk_[i];
    }

    PCDatabaseUtils& db_;
    std::size_t items_;
    KeyMap artists_, albums_, titles_, genres_, songPaths_, songExternal_, imagePaths_;
    BoundTable<ArtistsRowBinding> artistRows_;
    BoundTable<AlbumsRowBinding> albumRows_;
    BoundTable<TitlesRowBinding> titleRows_;
    BoundTable<SongsRowBinding> songs_;
    BoundTable<ImagesRowBinding> images_;
    BoundTable<SongsRowBinding> rewrites_;
    std::u16string currentPath_;
    bool presetKnown_ = false, presetOk_ = false;
    std::int32_t preset_ = -1;
    bool hostKnown_[2] = {false, false}, hostOk_[2] = {false, false};
    std::int32_t host_[2] = {0, 0};
};

HRESULT PCDatabaseUtils::addSongRecords(const std::vector<PCSongRecord*>& records,
                                        std::vector<std::int32_t>& keys) {
    std::lock_guard g(lock());
    keys.clear();
    try {
        requireConnection();
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    std::size_t n = records.size();
    if (n == 0) return S_OK;
    BulkProgress progress(statusSink(), n);
    catalogops::Transaction t(*this);
    if (FAILED(t.began())) return E_FAIL;
    bool cancelled = false, skipped = false;
    try {
        BulkSession s(*this, n);
        s.prepareSongs();
        progress.report(u"", 0);
        std::size_t processed = 0;
        BulkSession::Run run = s.storeSongs(records, keys, progress, skipped, processed);
        if (run == BulkSession::Run::Failed) {
            s.closeSongs();
            t.commit();
            return E_FAIL;
        }
        cancelled = run == BulkSession::Run::Cancelled;
        progress.report(s.currentPath(), 100);
        s.closeSongs();
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    if (FAILED(t.commit())) return E_FAIL;
    return cancelled ? kBulkAddCancelled : skipped ? S_FALSE : S_OK;
}

HRESULT PCDatabaseUtils::addMediaRecords(const std::vector<PCSongRecord*>& songs,
                                         const std::vector<PCImageRecord*>& images,
                                         std::vector<std::int32_t>& keys) {
    std::lock_guard g(lock());
    keys.clear();
    try {
        requireConnection();
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    std::size_t n = songs.size() + images.size();
    if (n == 0) return S_OK;
    BulkProgress progress(statusSink(), n);
    bool cancelled = false, skipped = false;
    std::size_t rounds = 0;
    {
        catalogops::Transaction t(*this);
        if (FAILED(t.began())) return E_FAIL;
        try {
            BulkSession s(*this, n);
            s.prepareSongs();
            progress.report(u"", 0);
            // A cancel ends the song phase; the pictures are still stored.
            BulkSession::Run run = s.storeSongs(songs, keys, progress, skipped, rounds);
            if (run == BulkSession::Run::Failed) {
                s.closeSongs();
                t.commit();
                return E_FAIL;
            }
            cancelled = run == BulkSession::Run::Cancelled;
            s.closeSongs();
        } catch (...) {
            catalogops::caught(*this);
            keys.clear();
            return E_FAIL;
        }
        if (FAILED(t.commit())) {
            keys.clear();
            return E_FAIL;
        }
    }
    return storeImagePhase(images, keys, progress, rounds, cancelled, skipped);
}

HRESULT PCDatabaseUtils::storeImagePhase(const std::vector<PCImageRecord*>& images,
                                         std::vector<std::int32_t>& keys,
                                         const BulkProgress& progress, std::size_t first,
                                         bool cancelled, bool skipped) {
    if (cancelRequested()) {
        // A cancel that came after the song phase skips the pictures.
        resetCancel();
        return kBulkAddCancelled;
    }
    catalogops::Transaction t(*this);
    if (FAILED(t.began())) return E_FAIL;
    try {
        BulkSession s(*this, first + images.size());
        s.prepareImages();
        for (std::size_t j = 0; j < images.size(); ++j) {
            if (cancelRequested()) {
                resetCancel();
                cancelled = true;
                break;
            }
            if (!images[j]) {
                skipped = true;
                continue;
            }
            std::int32_t key = 0;
            s.storeImage(*images[j], key);
            keys.push_back(key);
            progress.item(s.currentPath(), first + j);
        }
        progress.report(u"", 100);
        s.closeImages();
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    if (FAILED(t.commit())) return E_FAIL;
    return cancelled ? kBulkAddCancelled : skipped ? S_FALSE : S_OK;
}

namespace {

// A mark that moves whenever the library changed other than through the caller since the last
// mark: the rows this connection changed and the commits of other connections. Throws ComError.
std::pair<std::int64_t, std::int64_t> changeMark(PCDatabaseUtils& db) {
    _RecordsetPtr rs = catalogops::select(
        db, u"SELECT total_changes(), (SELECT data_version FROM pragma_data_version())", {});
    std::pair<std::int64_t, std::int64_t> mark{-1, -1};
    if (!rs->GetEndOfFile()) {
        const auto number = [&](LONG column) -> std::int64_t {
            const Variant v = rs->GetFields()->GetItem(Variant(column))->GetValue();
            return v.vt == VT_I8 ? v.llVal : v.vt == VT_I4 ? v.lVal : -1;
        };
        mark = {number(0), number(1)};
    }
    rs->Close();
    return mark;
}

}  // namespace

// The songs' part of a media add: the open transaction (with the lock) while songs are stored,
// the session whose keys serve every transaction while nobody else changes the library, and
// the reports kept for finish().
struct PCDatabaseUtils::MediaAdd::State {
    std::unique_lock<FairRecursiveMutex> held;  // only while a transaction is open
    std::optional<catalogops::Transaction> transaction;
    std::chrono::steady_clock::time_point opened;
    std::optional<BulkSession> session;
    std::pair<std::int64_t, std::int64_t> mark{-1, -1};  // when the last transaction ended
    std::vector<std::int32_t> keys;
    std::vector<std::u16string> reports;  // the text of each song's report, in order
    std::size_t songs = 0;                // every song handed over
    std::size_t rounds = 0;               // the songs taken up, the failed one included
    bool failed = false;                  // no connection, no transaction, or a session error
    bool threw = false;                   // the database refused a row: its transaction undone
    bool stopped = false;                 // a song without its host row: stored ones stay
    bool cancelled = false, skipped = false;
};

PCDatabaseUtils::MediaAdd::MediaAdd(PCDatabaseUtils& db, std::size_t expected,
                                    std::chrono::milliseconds hold)
    : db_(db), expected_(expected), hold_(hold) {}

PCDatabaseUtils::MediaAdd::~MediaAdd() {
    if (state_ && state_->transaction) {
        // Without finish(): the open transaction is undone.
        state_->threw = true;
        end();
    }
}

bool PCDatabaseUtils::MediaAdd::open() {
    State& st = *state_;
    if (st.transaction) return true;
    st.held = std::unique_lock(db_.lock());
    try {
        db_.requireConnection();
    } catch (...) {
        catalogops::caught(db_);
        st.failed = true;
        st.held.unlock();
        return false;
    }
    st.transaction.emplace(db_);
    if (FAILED(st.transaction->began())) {
        st.transaction.reset();
        st.failed = true;
        st.held.unlock();
        return false;
    }
    st.opened = std::chrono::steady_clock::now();
    try {
        // Keys kept from before are true only when nobody changed the library since.
        if (st.session && changeMark(db_) != st.mark) st.session.reset();
        if (!st.session) {
            const std::size_t left = expected_ > st.rounds ? expected_ - st.rounds : 1;
            st.session.emplace(db_, left);
            st.session->prepareSongs();
        }
    } catch (...) {
        catalogops::caught(db_);
        st.failed = true;
        end();
        return false;
    }
    return true;
}

HRESULT PCDatabaseUtils::MediaAdd::end() {
    State& st = *state_;
    if (!st.transaction) return S_OK;
    HRESULT hr = S_OK;
    try {
        if (st.session) st.session->closeSongTables();
    } catch (...) {
        hr = catalogops::caught(db_);
    }
    if (st.threw || st.failed || FAILED(hr)) {
        st.transaction->rollback();
        if (SUCCEEDED(hr)) hr = E_FAIL;
    } else {
        hr = st.transaction->commit();
    }
    st.transaction.reset();
    // Keys of rows undone are not kept; kept ones are checked against the mark at the next
    // transaction.
    if (FAILED(hr)) st.session.reset();
    try {
        if (st.session) st.mark = changeMark(db_);
    } catch (...) {
        catalogops::caught(db_);
        st.session.reset();
    }
    st.held.unlock();
    return hr;
}

void PCDatabaseUtils::MediaAdd::pause() {
    if (state_ && state_->transaction && FAILED(end())) state_->failed = true;
}

void PCDatabaseUtils::MediaAdd::addSong(PCSongRecord& record) {
    if (!state_) state_ = std::make_unique<State>();
    State& st = *state_;
    ++st.songs;
    if (st.failed || st.threw || st.stopped || st.cancelled) return;
    if (db_.cancelRequested()) {
        db_.resetCancel();
        st.cancelled = true;
        return;
    }
    if (!open()) return;
    ++st.rounds;
    try {
        std::int32_t key = 0;
        const BulkSession::Outcome o = st.session->storeSong(record, key);
        if (o == BulkSession::Outcome::Stop) {
            st.stopped = true;
            if (FAILED(end())) st.failed = true;
            return;
        }
        if (o == BulkSession::Outcome::Stored) {
            st.keys.push_back(key);
        } else {
            st.skipped = true;
        }
        st.reports.push_back(st.session->currentPath());
    } catch (...) {
        catalogops::caught(db_);
        st.threw = true;
        end();
        return;
    }
    // Nobody else waits for the library longer than a short stretch of storing.
    if (std::chrono::steady_clock::now() - st.opened >= hold_ && FAILED(end())) st.failed = true;
}

HRESULT PCDatabaseUtils::MediaAdd::finish(const std::vector<PCImageRecord*>& images,
                                          std::vector<std::int32_t>& keys) {
    keys.clear();
    if (!state_ && images.empty()) return S_OK;
    if (!state_) state_ = std::make_unique<State>();
    const HRESULT hr = finishSongs(images, keys);
    state_.reset();
    return hr;
}

HRESULT PCDatabaseUtils::MediaAdd::finishSongs(const std::vector<PCImageRecord*>& images,
                                               std::vector<std::int32_t>& keys) {
    State& st = *state_;
    if (st.transaction && FAILED(end())) st.failed = true;
    st.session.reset();
    // A library that cannot be had for the first song (or the pictures) stores nothing.
    if (st.songs == 0 && !st.failed) {
        try {
            std::lock_guard held(db_.lock());
            db_.requireConnection();
        } catch (...) {
            catalogops::caught(db_);
            st.failed = true;
        }
    }
    const BulkProgress progress(db_.statusSink(), st.songs + images.size());
    if (st.failed && st.reports.empty()) return E_FAIL;
    progress.report(u"", 0);
    for (std::size_t i = 0; i < st.reports.size(); ++i)
        progress.item(st.reports[i], i);
    st.reports.clear();
    if (st.failed || st.threw || st.stopped) return E_FAIL;
    keys = std::move(st.keys);
    std::lock_guard held(db_.lock());
    return db_.storeImagePhase(images, keys, progress, st.rounds, st.cancelled, st.skipped);
}

HRESULT PCDatabaseUtils::addDeviceContentList(const VARIANT& list,
                                              std::vector<std::int32_t>& keys) {
    std::lock_guard g(lock());
    keys.clear();
    try {
        requireConnection();
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    // The list's pointer field holds the block's address whatever its type says.
    const void* block = list.byref;
    catalogops::Transaction t(*this);
    if (FAILED(t.began())) return E_FAIL;
    bool cancelled = false, skipped = false;
    try {
        std::vector<const void*> entries = deviceContentEntries(block);
        std::size_t n = entries.size();
        BulkSession s(*this, n);
        s.prepareSongs();
        s.prepareImages();
        BulkProgress progress(statusSink(), n);
        progress.report(u"", 0);
        if (n == 0) {
            s.closeSongs();
            s.closeImages();
            return SUCCEEDED(t.commit()) ? S_OK : E_FAIL;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const void* entry = entries[i];
            if (!entry) continue;
            if (cancelRequested()) {
                resetCancel();
                cancelled = true;
                break;
            }
            std::uint32_t kind = recordKind(entry);
            if (kind == kRecordKindSong) {
                auto record = std::make_unique<PCSongRecord>();
                record->copyFrom(*static_cast<const PCSongRecord*>(entry));
                std::int32_t key = 0;
                BulkSession::Outcome o = s.storeSong(*record, key);
                if (o == BulkSession::Outcome::Stop) {
                    s.closeSongs();
                    s.closeImages();
                    t.commit();
                    return E_FAIL;
                }
                if (o == BulkSession::Outcome::Stored) {
                    keys.push_back(key);
                } else {
                    skipped = true;
                }
                progress.item(s.currentPath(), i);
            } else if (kind == kRecordKindImage) {
                auto record = std::make_unique<PCImageRecord>();
                record->copyFrom(*static_cast<const PCImageRecord*>(entry));
                std::int32_t key = 0;
                s.storeImage(*record, key);
                keys.push_back(key);
                progress.item(s.currentPath(), i);
            }
        }
        progress.report(s.currentPath(), 100);
        s.closeSongs();
        s.closeImages();
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    if (FAILED(t.commit())) return E_FAIL;
    return cancelled ? kBulkAddCancelled : skipped ? S_FALSE : S_OK;
}
