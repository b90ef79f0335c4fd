// LyricStore's exports. Every write into a caller's buffer is bounded by its capacity (the
// record's outSize, or the fixed 512, 65,536 and 65,535 bytes of the plain functions) and cut at
// a character boundary with a terminator. A short lock guards the player table and the slots;
// the request flows run on a copy of the table, so the player window never waits for the
// network.
#include "lyricstore.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "byte_source.h"
#include "flows.h"
#include "lyrics_file.h"
#include "lyrics_wma.h"
#include "record.h"
#include "service_client.h"
#include "win/text.h"

using namespace talmo::lyrics;
namespace text = talmo::text;

namespace {

// The first three are buffer sizes the plain functions take for granted, because their callers
// have no parameter to state one.
constexpr std::size_t kLineBuffer = 512;
constexpr std::size_t kFullBuffer = 65536;
constexpr std::size_t kViewBuffer = 65535;
constexpr std::size_t kDefaultReply = 65535;

// Index 0 serves the line lookups and index 1 the full text. Narrow and wide exports have separate
// pairs, so text loaded through one family is not seen by the other.
struct Slots {
    LyricSlot narrow[2];
    LyricSlot wide[2];
};

// The mutex is not recursive: helpers such as context, lineAt and takeFullText lock it themselves
// and must not be called while it is held.
std::mutex& stateLock() {
    static std::mutex lock;
    return lock;
}
// Callers hold stateLock for as long as they use the reference.
Slots& slots() {
    static Slots s;
    return s;
}

// Both fields are filled under one lock, so the loaded flag matches the table it travels with. The
// lock is released on return, before a flow starts its slow work.
FlowContext context() {
    std::lock_guard<std::mutex> hold(stateLock());
    FlowContext ctx{playerTable(), !playerTable().players().empty()};
    return ctx;
}

std::string str(const char* s) {
    return s ? std::string(s) : std::string();
}
std::u16string str(const char16_t* s) {
    return s ? std::u16string(s) : std::u16string();
}
// The paths of the char exports pass through here as UTF-8, also for the exports whose names end
// in Ansi. A null path becomes an empty one.
std::u16string utf8Path(const char* s) {
    return text::toWide(str(s), CP_UTF8);
}

// Bytes of `text` that fit `capacity - 1`, never half of a double-byte character; written with a
// terminator. The count written.
std::size_t putNarrow(char* out, std::size_t capacity, std::string_view text) {
    if (!out || capacity == 0) return 0;
    std::size_t n = 0;
    while (n < text.size()) {
        // A lead byte that ends the text has no partner and counts as one byte, so the copy stays
        // inside the text.
        const std::size_t len =
            IsDBCSLeadByte(static_cast<BYTE>(text[n])) && n + 1 < text.size() ? 2 : 1;
        // One byte stays reserved for the terminator. With capacity 5 and three single bytes
        // before a double-byte character, 3 + 2 exceeds 4, so three bytes are copied and out[3]
        // ends the string.
        if (n + len > capacity - 1) break;
        n += len;
    }
    std::memcpy(out, text.data(), n);
    out[n] = 0;
    return n;
}

std::size_t putWide(char16_t* out, std::size_t capacity, std::u16string_view text) {
    if (!out || capacity == 0) return 0;
    std::size_t n = std::min(text.size(), capacity - 1);
    // Never half of a surrogate pair.
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    std::copy_n(text.data(), n, out);
    out[n] = 0;
    return n;
}

// A negative size would turn into a huge size_t. As 0 it makes putNarrow and putWide write
// nothing, not even a terminator.
std::size_t capacityOf(std::int32_t size) {
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}
// This is the limit for the service's reply, not for the caller's buffer. A size of 0 therefore
// still allows a reply of 65,535 while capacityOf blocks the write.
std::size_t replyOf(int size) {
    return size > 0 ? static_cast<std::size_t>(size) : kDefaultReply;
}

// Finds and decodes the record without holding the lock, since this reads files, and takes the
// lock again only to move the finished slot in. A failure at any step returns 0 and leaves the
// previous content of the slot in place.
int loadSlot(const std::u16string& path, int slot, bool wide) {
    if (slot != 0 && slot != 1) return 0;
    const FlowContext ctx = context();
    if (!ctx.loaded) return 0;
    std::vector<std::uint8_t> record;
    const int found = findLyricRecord(talmo::tags::platformFileSystem(), path, ctx.players, record);
    // The finder has other codes, such as the one for no lyrics; just these two come with a record
    // worth decoding.
    if (found != kFoundKnownMark && found != kFoundUnknownMark) return 0;
    LyricSlot loaded;
    // The narrow full-text slot accepts any mark type.
    const bool check = wide || slot == 0;
    if (!loadLyricRecord(record, ctx.players, check, loaded)) return 0;
    std::lock_guard<std::mutex> hold(stateLock());
    (wide ? slots().wide : slots().narrow)[slot] = std::move(loaded);
    return 1;
}

// The item shown at `position` in a slot 0, its text (ANSI or UTF-16) and number; false without
// items.
bool lineAt(bool wide, std::uint32_t position, std::u16string& line, int& index) {
    // The text is copied out under the lock, because a load on another thread may replace the slot
    // as soon as it is released.
    std::lock_guard<std::mutex> hold(stateLock());
    const LyricSlot& slot = wide ? slots().wide[0] : slots().narrow[0];
    // The narrow lookup takes the position as signed: 0xFFFFFFFF reaches it as -1, while the wide
    // lookup sees a very large position.
    index = wide ? itemAt(slot, position) : itemAtSigned(slot, static_cast<std::int32_t>(position));
    if (index < 0) return false;
    line = slot.items[static_cast<std::size_t>(index)].text;
    return true;
}

// Every item of slot 1 followed by CR LF; slot 1 is emptied. False when it held nothing.
bool takeFullText(bool wide, std::u16string& full) {
    // Reading and clearing happen under one lock, so two callers cannot both receive the same
    // text. A second call fails until slot 1 is loaded again.
    std::lock_guard<std::mutex> hold(stateLock());
    LyricSlot& slot = wide ? slots().wide[1] : slots().narrow[1];
    if (slot.items.empty()) return false;
    for (const LyricItem& item : slot.items)
        full += item.text + u"\r\n";
    slot.clear();
    return true;
}

// The width matters for MP3 files alone, where each family has its own delete routine; a WMA file
// has one attribute for both. Other kinds of file give 0.
int deleteLyrics(const std::u16string& path, bool wide) {
    if (path.empty()) return 0;
    talmo::tags::FileSystem& files = talmo::tags::platformFileSystem();
    switch (musicKindOf(path)) {
        case MusicKind::wma:
            return deleteWmaRecord(path) ? 1 : 0;
        case MusicKind::mp3:
            return (wide ? deleteMp3Wide(files, path) : deleteMp3Narrow(files, path)) ? 1 : 0;
        default:
            return 0;
    }
}

// The text fields of a request are untyped. The export decides how they are read, so a caller must
// fill them with the character type of the function it calls.
const char* narrowOf(const void* p) {
    return static_cast<const char*>(p);
}
const char16_t* wideOf(const void* p) {
    return static_cast<const char16_t*>(p);
}

}  // namespace

extern "C" {

// Returns the number of players, or a negative code: -1 for a path without a backslash, -2 for one
// the ANSI code page cannot hold or a file that cannot be opened.
__attribute__((visibility("default"))) int LDBInitPlayerInfo(const char* iniPath) {
    // The backslash is required because the width tables are looked up in the folder of the ini
    // file.
    if (!iniPath || !std::strchr(iniPath, '\\')) return -1;
    // The table reads its file through the ANSI code page; a path that leaves it cannot be read.
    const std::u16string wide = text::toWide(iniPath, CP_UTF8);
    if (!text::representable(wide, CP_ACP)) return -2;
    std::lock_guard<std::mutex> hold(stateLock());
    return playerTable().build(text::toNarrow(wide, CP_ACP));
}

// Gives 1 even for an index out of range, which selects the first player; 0 means the table is
// empty.
__attribute__((visibility("default"))) int LDBSetPlayerInfo(int index) {
    std::lock_guard<std::mutex> hold(stateLock());
    return playerTable().select(index);
}

__attribute__((visibility("default"))) int GetCurrPlayerIndex() {
    std::lock_guard<std::mutex> hold(stateLock());
    return playerTable().currentIndex();
}

// Names are appended after the entries the caller already counts: with count 3 and four players
// they go to entries 3 to 6 and the result is 7. A null table just asks for the number of players.
__attribute__((visibility("default"))) int GetPlayerInfos(::PlayerNameTable* table) {
    std::lock_guard<std::mutex> hold(stateLock());
    if (!table) return static_cast<int>(playerTable().players().size());
    // The exported struct and the internal one are separate types, so the fields are carried over
    // by hand. The name pointers still lead to the caller's buffers, which appendNames fills
    // directly; only the count has to be copied back.
    talmo::lyrics::PlayerNameTable names{};
    // The 50 has to agree with the bound in appendNames.
    for (int i = 0; i < 50; ++i)
        names.entries[i].name = table->entries[i].name;
    names.count = table->count;
    names.isWide = table->isWide;
    table->count = playerTable().appendNames(names);
    return table->count;
}

// The result is the number of players whatever was written. A negative index asks for all names,
// each followed by CR LF; an index past the end leaves the buffer as it was.
__attribute__((visibility("default"))) int LDBGetPlayerNames(char* buffer, int size, int index) {
    std::lock_guard<std::mutex> hold(stateLock());
    const auto& players = playerTable().players();
    const int count = static_cast<int>(players.size());
    // A null buffer or a size of 0 turns the call into a plain count query.
    if (count == 0 || !buffer || size <= 0) return count;
    if (index < 0) {
        std::string all;
        for (const PlayerInfo& p : players)
            all += p.playerName + "\r\n";
        putNarrow(buffer, static_cast<std::size_t>(size), all);
    } else if (index < count) {
        putNarrow(buffer, static_cast<std::size_t>(size),
                  players[static_cast<std::size_t>(index)].playerName);
    }
    return count;
}

// Passes on the finder's code, not a yes or no: a WMA file without lyrics gives 5, so a nonzero
// result must not be read as success. The record itself is dropped.
__attribute__((visibility("default"))) int LDBIsLyrics(const char* path) {
    const FlowContext ctx = context();
    std::vector<std::uint8_t> record;
    return findLyricRecord(talmo::tags::platformFileSystem(), utf8Path(path), ctx.players, record);
}

// Slot 0 prepares the line lookups and slot 1 the full text; other numbers give 0.
__attribute__((visibility("default"))) int LDBSetLyrics(const char* path, int slot) {
    return loadSlot(utf8Path(path), slot, false);
}
__attribute__((visibility("default"))) int LDBSetLyricsAnsi(const char* path, int slot) {
    return loadSlot(utf8Path(path), slot, false);
}
// Fills the wide slots, which only the W getters read.
__attribute__((visibility("default"))) int LDBSetLyricsW(const char16_t* path, int slot) {
    return loadSlot(str(path), slot, true);
}

// Returns the number of bytes written, or -1 when there is no line to show.
__attribute__((visibility("default"))) int LDBGetLyricsOneLine(std::uint32_t position, char* buffer,
                                                               int* lineIndex) {
    std::u16string line;
    int index = -1;
    if (!lineAt(false, position, line, index)) return -1;
    if (lineIndex) *lineIndex = index;
    // A null buffer asks for the length of the whole line in bytes, without terminator. The line
    // index has already been stored by then.
    if (!buffer) return static_cast<int>(text::toNarrow(line, CP_ACP).size());
    // All 512 bytes are cleared, so the caller's buffer must really have that size, however short
    // the line is.
    std::memset(buffer, 0, kLineBuffer);
    return static_cast<int>(putNarrow(buffer, kLineBuffer, text::toNarrow(line, CP_ACP)));
}

__attribute__((visibility("default"))) int LDBGetLyricsOneLineAnsi(LDBLineRequest* request) {
    std::u16string line;
    int index = -1;
    // A null request is looked up at position 0, but it ends in -1 whatever the lookup finds.
    if (!lineAt(false, request ? request->position : 0, line, index)) return -1;
    if (!request) return -1;
    request->lineIndex = index;
    return static_cast<int>(putNarrow(static_cast<char*>(request->outText),
                                      capacityOf(request->outSize), text::toNarrow(line, CP_ACP)));
}

// Here outSize and the result count char16_t units, not bytes. The line index is stored even when
// outText is null or outSize is 0; the result is then 0.
__attribute__((visibility("default"))) int LDBGetLyricsOneLineW(LDBLineRequest* request) {
    if (!request) return -1;
    std::u16string line;
    int index = -1;
    if (!lineAt(true, request->position, line, index)) return -1;
    request->lineIndex = index;
    return static_cast<int>(
        putWide(static_cast<char16_t*>(request->outText), capacityOf(request->outSize), line));
}

__attribute__((visibility("default"))) int LDBGetFullLyrics(char* buffer) {
    // Tested before takeFullText, which empties the slot: a call without a buffer must not use up
    // the text.
    if (!buffer) return 0;
    std::u16string full;
    if (!takeFullText(false, full)) return 0;
    // The whole 65,536 bytes are cleared, and only after there is text, so a failed call leaves
    // the buffer alone.
    std::memset(buffer, 0, kFullBuffer);
    putNarrow(buffer, kFullBuffer, text::toNarrow(full, CP_ACP));
    return 1;
}

__attribute__((visibility("default"))) int LDBGetFullLyricsAnsi(LDBLineRequest* request) {
    // The buffer is checked before the text is taken. What does not fit later is gone, because the
    // slot is empty by then.
    if (!request || !request->outText || request->outSize <= 0) return 0;
    std::u16string full;
    if (!takeFullText(false, full)) return 0;
    auto* out = static_cast<char*>(request->outText);
    std::memset(out, 0, capacityOf(request->outSize));
    putNarrow(out, capacityOf(request->outSize), text::toNarrow(full, CP_ACP));
    return 1;
}

__attribute__((visibility("default"))) int LDBGetFullLyricsW(LDBLineRequest* request) {
    if (!request || !request->outText || request->outSize <= 0) return 0;
    std::u16string full;
    if (!takeFullText(true, full)) return 0;
    // An append: after the text already there, within the capacity.
    auto* out = static_cast<char16_t*>(request->outText);
    // With a capacity of 100 and 10 units already there, 90 remain, one of them for the
    // terminator. The scan for the end stops at the capacity, so the caller has to pass a
    // terminated string, an empty one to receive the lyrics alone.
    const std::size_t capacity = capacityOf(request->outSize);
    std::size_t used = 0;
    while (used < capacity && out[used] != 0)
        ++used;
    if (used < capacity) putWide(out + used, capacity - used, full);
    return 1;
}

// Like the other char exports it takes a UTF-8 path. An empty or null path gives 0.
__attribute__((visibility("default"))) int LDBDeleteLyrics(const char* path) {
    return deleteLyrics(utf8Path(path), false);
}
__attribute__((visibility("default"))) int LDBDeleteLyricsAnsi(const char* path) {
    return deleteLyrics(utf8Path(path), false);
}
__attribute__((visibility("default"))) int LDBDeleteLyricsW(const char16_t* path) {
    return deleteLyrics(str(path), true);
}

__attribute__((visibility("default"))) int LDBSearchLyrics(const char* artist, const char* title,
                                                           char* out, int size) {
    std::string payload;
    // Null texts arrive as empty strings, and it is left to the flow to judge them. The flow's
    // code is reduced to 1 or 0 here, whereas the request forms return it unchanged.
    const int rc = searchNarrow(str(artist), str(title), replyOf(size), payload);
    if (rc == kFlowOk) putNarrow(out, capacityOf(size), payload);
    return rc == kFlowOk ? 1 : 0;
}

// The output is written only after success, so on other codes the caller's buffer keeps its
// content.
__attribute__((visibility("default"))) int LDBSearchLyricsAnsi(LDBRequest* r) {
    if (!r || !r->artistText || !r->titleText) return kFlowMissing;
    std::string payload;
    const int rc =
        searchNarrow(narrowOf(r->artistText), narrowOf(r->titleText), replyOf(r->outSize), payload);
    if (rc == kFlowOk) putNarrow(static_cast<char*>(r->outText), capacityOf(r->outSize), payload);
    return rc;
}

__attribute__((visibility("default"))) int LDBSearchLyricsW(LDBRequest* r) {
    if (!r || !r->artistText || !r->titleText) return kFlowMissing;
    std::u16string payload;
    const int rc =
        searchWide(wideOf(r->artistText), wideOf(r->titleText), replyOf(r->outSize), payload);
    // The same outSize served as the reply limit above; here it bounds the copy in char16_t units.
    if (rc == kFlowOk) putWide(static_cast<char16_t*>(r->outText), capacityOf(r->outSize), payload);
    return rc;
}

// The size argument limits the reply and says nothing about the view buffer, which is taken to
// hold 65,535 bytes.
__attribute__((visibility("default"))) int LDBSearchLyricsView(const char* artist,
                                                               const char* title, char* view,
                                                               int replySize) {
    // Going through str turns null into empty, so one test covers both before the raw pointers are
    // handed on.
    if (str(artist).empty() || str(title).empty()) return 0;
    std::string text;
    const int rc = previewNarrow(context(), artist, title, replyOf(replySize), text);
    // Written whatever the result: if the flow left no text, the view becomes an empty string.
    putNarrow(view, kViewBuffer, text);
    return rc == kFlowOk ? 1 : 0;
}

// Unlike the search exports, the preview exports write the flow's text on failure too, so the
// return code has to be checked first.
__attribute__((visibility("default"))) int LDBSearchLyricsViewAnsi(LDBRequest* r) {
    if (!r || !r->artistText || !r->titleText) return kFlowMissing;
    std::string text;
    const int rc = previewNarrow(context(), narrowOf(r->artistText), narrowOf(r->titleText),
                                 replyOf(r->outSize), text);
    putNarrow(static_cast<char*>(r->outText), capacityOf(r->outSize), text);
    return rc;
}

__attribute__((visibility("default"))) int LDBSearchLyricsViewW(LDBRequest* r) {
    if (!r || !r->artistText || !r->titleText) return kFlowMissing;
    std::u16string text;
    const int rc = previewWide(context(), wideOf(r->artistText), wideOf(r->titleText),
                               replyOf(r->outSize), text);
    putWide(static_cast<char16_t*>(r->outText), capacityOf(r->outSize), text);
    return rc;
}

__attribute__((visibility("default"))) int LDBMarkLyrics(const char* path, char* view,
                                                         int replySize, const char* outputFolder) {
    // Cleared before the path is tested, so a missing path still leaves an empty view.
    if (view) std::memset(view, 0, kViewBuffer);
    if (str(path).empty()) return 0;
    std::string text;
    const int rc = markFromFile(context(), path, replyOf(replySize), str(outputFolder), text);
    putNarrow(view, kViewBuffer, text);
    return rc == kFlowOk ? 1 : 0;
}

__attribute__((visibility("default"))) int LDBMarkLyrics2(const char* artist, const char* title,
                                                          char* view, const char* path,
                                                          int replySize, const char* outputFolder) {
    // Here the arguments are tested first: when one is missing the view keeps its old content.
    if (str(artist).empty() || str(title).empty() || str(path).empty()) return 0;
    if (view) std::memset(view, 0, kViewBuffer);
    std::string text;
    const int rc =
        markNarrow(context(), artist, title, path, replyOf(replySize), str(outputFolder), text);
    putNarrow(view, kViewBuffer, text);
    return rc == kFlowOk ? 1 : 0;
}

__attribute__((visibility("default"))) int LDBMarkLyrics2Ansi(LDBRequest* r) {
    if (!r || !r->artistText || !r->titleText || !r->filePath) return kFlowMissing;
    std::string text;
    // The request form passes an empty output folder.
    const int rc = markNarrow(context(), narrowOf(r->artistText), narrowOf(r->titleText),
                              narrowOf(r->filePath), replyOf(r->outSize), {}, text);
    putNarrow(static_cast<char*>(r->outText), capacityOf(r->outSize), text);
    return rc;
}

__attribute__((visibility("default"))) int LDBMarkLyrics2W(LDBRequest* r) {
    if (!r || !r->artistText || !r->titleText || !r->filePath) return kFlowMissing;
    std::u16string text;
    const int rc = markWide(context(), wideOf(r->artistText), wideOf(r->titleText),
                            wideOf(r->filePath), replyOf(r->outSize), text);
    putWide(static_cast<char16_t*>(r->outText), capacityOf(r->outSize), text);
    return rc;
}

// Reports 1 or 0 like the plain exports, so missing arguments give 0 and not kFlowMissing.
__attribute__((visibility("default"))) int LDBAutoGetLyricsAnsi(LDBRequest* r) {
    if (!r || !r->artistText || !r->titleText || !r->filePath) return 0;
    std::string candidates;
    const int rc = autoNarrow(context(), narrowOf(r->artistText), narrowOf(r->titleText),
                              narrowOf(r->filePath), replyOf(r->outSize), candidates);
    // Candidates are handed out whatever the result code. Without them the buffer is not touched,
    // not even terminated, so the caller should clear it beforehand to tell the cases apart.
    if (!candidates.empty())
        putNarrow(static_cast<char*>(r->outText), capacityOf(r->outSize), candidates);
    return rc == kFlowOk ? 1 : 0;
}

__attribute__((visibility("default"))) int LDBAutoGetLyricsW(LDBRequest* r) {
    if (!r || !r->artistText || !r->titleText || !r->filePath) return 0;
    std::u16string candidates;
    // This flow takes no reply size; outSize only bounds the copy of the candidates.
    const int rc = autoWide(context(), wideOf(r->artistText), wideOf(r->titleText),
                            wideOf(r->filePath), candidates);
    if (!candidates.empty())
        putWide(static_cast<char16_t*>(r->outText), capacityOf(r->outSize), candidates);
    return rc == kFlowOk ? 1 : 0;
}

}  // extern "C"
