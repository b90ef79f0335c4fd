// Tags to the player's database columns and back; tags written into a file on the player.
#include <algorithm>
#include <new>

#include "music_item.h"
#include "storage_link.h"

namespace talmo::devices {

namespace {

// Only A to Z are folded, by adding 32, so "MP3" becomes "mp3" while a letter such as É stays as
// it is. Comparisons built on this ignore case for ASCII only.
std::u16string lowerAscii(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

// A number element of a music item: its 32-bit value; 0 when it holds none.
std::int32_t itemNumber(const VARIANT& item, LONG i) {
    const VARIANT* v = com::variantArrayElement(item, static_cast<ULONG>(i));
    if (!v) return 0;
    // The four 32-bit integer types are read straight through lVal. An unsigned value above
    // 0x7FFFFFFF therefore comes out negative.
    switch (v->vt) {
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
            return v->lVal;
        default: {
            com::Variant n;
            // Other types go through an OLE conversion, so the text "128" gives 128. Text that is
            // no number, or a value out of range, fails to convert and falls through to 0.
            if (v->vt != VT_EMPTY && SUCCEEDED(VariantChangeType(&n, v, 0, VT_I4))) return n.lVal;
            return 0;
        }
    }
}

// Unlike itemNumber, this converts nothing: an element that is not a BSTR gives an empty string.
// The length comes from SysStringLen, so embedded null characters are kept.
std::u16string itemText(const VARIANT& item, LONG i) {
    const VARIANT* v = com::variantArrayElement(item, static_cast<ULONG>(i));
    if (!v || v->vt != VT_BSTR || !v->bstrVal) return {};
    return std::u16string(v->bstrVal, SysStringLen(v->bstrVal));
}

// to_string yields only ASCII digits and a minus sign, so widening char by char is enough.
std::u16string decimal(std::int32_t v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

}  // namespace

// Splits a full path into the folder and name form kept in FPTH and FNAM. "E:\Music\Rock\a.mp3"
// gives folder "Music\Rock\" and name "a.mp3"; "E:\a.mp3" gives folder "\". The folder has no
// drive and no leading backslash, but does end in one, and joinPlayerPath relies on that form.
PlayerPath splitPlayerPath(std::u16string_view path) {
    // The cut comes before the split, so in a path over 260 characters the end of the name is
    // lost, or the split falls at an earlier backslash.
    path = path.substr(0, 260);
    PlayerPath out;
    const std::size_t last = path.rfind(u'\\');
    if (last == std::u16string_view::npos) {
        out.name = path;
        out.folder = u"\\";
        return out;
    }
    out.name = path.substr(last + 1);
    const std::u16string_view folder = path.substr(0, last);
    const std::size_t first = folder.find(u'\\');
    // Everything up to the first backslash, normally the drive, is dropped. With no second
    // backslash the folder stays empty here and the next line turns it into "\".
    if (first != std::u16string_view::npos) out.folder = folder.substr(first + 1);
    out.folder += u'\\';
    return out;
}

// Reverses splitPlayerPath. No separator is added, so root must bring its own trailing backslash:
// "E:\", "Music\" and "a.mp3" give "E:\Music\a.mp3".
std::u16string joinPlayerPath(std::u16string_view root, std::u16string_view folder,
                              std::u16string_view name) {
    std::u16string out(root);
    // A folder of "\" means the root itself; appending it would double the backslash that ends
    // root.
    if (folder != u"\\") out += folder;
    out += name;
    return out;
}

// Turns each '*' into '#' and trims spaces at both ends, so "  A*B " becomes "A#B". Tabs and other
// white space stay, and text of spaces alone becomes empty, which callers use to fall back to the
// file name for a title.
std::u16string cleanTagText(std::u16string_view text) {
    std::u16string s(text);
    for (char16_t& c : s)
        if (c == u'*') c = u'#';
    const std::size_t begin = s.find_first_not_of(u' ');
    if (begin == std::u16string::npos) return {};
    return s.substr(begin, s.find_last_not_of(u' ') - begin + 1);
}

// Cuts at the last dot only, so "01.Intro.mp3" gives "01.Intro". A name without a dot is returned
// whole, and ".mp3" gives an empty title.
std::u16string titleFromFileName(std::u16string_view name) {
    const std::size_t dot = name.rfind(u'.');
    return std::u16string(dot == std::u16string_view::npos ? name : name.substr(0, dot));
}

// The list is separated by semicolons and compared entry by entry, ignoring ASCII case. Entries
// are not trimmed, so a space beside a semicolon prevents a match, and they must be written in the
// form extensionOf returns.
bool extensionListed(std::u16string_view path, std::u16string_view list) {
    const std::u16string ext = lowerAscii(std::u16string(PCRegistryUtils::extensionOf(path)));
    // Without this check, a path with no extension would match an empty entry, such as the one in
    // "a;;b" or an empty list.
    if (ext.empty()) return false;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t end = list.find(u';', pos);
        if (end == std::u16string_view::npos) end = list.size();
        if (lowerAscii(std::u16string(list.substr(pos, end - pos))) == ext) return true;
        // After the last entry end equals list.size(), so pos becomes size + 1 and the loop stops.
        pos = end + 1;
    }
    return false;
}

// Folder and name come from path, not from the item. Every column is written whatever the item
// holds: a missing number becomes 0 and missing text an empty string, unlike in
// fillRecordFromSongRecord.
bool CPCQsStorageLink7::fillRecordFromMusicItem(const VARIANT& item, PCMirrorBookRecord* record,
                                                std::u16string_view path) {
    if (item.vt == VT_EMPTY || !record) return false;
    using namespace tags::MusicItem;
    const PlayerPath p = splitPlayerPath(path);
    record->setString(u"FPTH", p.folder);
    record->setString(u"FNAM", p.name);
    record->setInt(u"BITRATE", itemNumber(item, bitrate));
    record->setInt(u"SAMPLERATE", itemNumber(item, samplerate));
    record->setInt(u"TOTALTIME", itemNumber(item, duration));
    record->setString(u"TPE1", cleanTagText(itemText(item, artist)));
    record->setString(u"TALB", cleanTagText(itemText(item, album)));
    record->setString(u"TCON", cleanTagText(itemText(item, genre)));
    std::u16string name = cleanTagText(itemText(item, title));
    record->setString(u"TIT2", name.empty() ? titleFromFileName(p.name) : name);
    record->setInt(u"TRCK", itemNumber(item, track));
    record->setInt(u"TYER", itemNumber(item, year));
    record->setString(u"COMM", itemText(item, comments));
    record->setString(u"TMCL", itemText(item, credits));
    record->setInt(u"FILESIZE", itemNumber(item, fileSize));
    record->setInt(u"XSRC", itemNumber(item, contentSourceFlag));
    record->setInt(u"@DU1", itemNumber(item, du1));
    record->setString(u"@DU2", itemText(item, du2));
    record->setInt(u"COID", itemNumber(item, coid));
    record->setString(u"PRID", itemText(item, prid));
    // The comparison is exact, so "true" in lower case or a missing element is stored as 0.
    record->setInt(u"@DU6", itemText(item, drm) == u"TRUE" ? 1 : 0);
    return true;
}

// Fills the record from a library song. A skipped column keeps whatever the record held before, so
// the state of the record passed in matters. TIT2 and COID are the exceptions among the tags: they
// are set even when the song has no value for them.
bool CPCQsStorageLink7::fillRecordFromSongRecord(const PCSongRecord& song,
                                                 PCMirrorBookRecord* record,
                                                 std::u16string_view path) {
    if (!record) return false;
    const PlayerPath p = splitPlayerPath(path);
    record->setString(u"FPTH", p.folder);
    record->setString(u"FNAM", p.name);
    // A column the library holds no value for is left out, not written as -1.
    auto number = [&](const char16_t* tag, int column) {
        if (!rowops::isNull(song.getBuffer(), kSongsTable, column))
            record->setInt(tag, song.getLong(column));
    };
    // The clean flag is set for artist, album and genre; comments and credits are stored
    // unchanged, as in fillRecordFromMusicItem.
    auto text = [&](const char16_t* tag, int column, bool clean) {
        if (rowops::isNull(song.getBuffer(), kSongsTable, column)) return;
        const std::u16string value = song.getString(column);
        record->setString(tag, clean ? cleanTagText(value) : value);
    };
    number(u"BITRATE", kSongBitRate);
    number(u"SAMPLERATE", kSongSamplingRate);
    number(u"TOTALTIME", kSongDurationSeconds);
    text(u"TPE1", kSongArtist, true);
    text(u"TALB", kSongAlbum, true);
    text(u"TCON", kSongGenre, true);
    const std::u16string title = cleanTagText(song.getTitle());
    record->setString(u"TIT2", title.empty() ? titleFromFileName(p.name) : title);
    number(u"TRCK", kSongTrackNumber);
    number(u"TYER", kSongYear);
    text(u"COMM", kSongComments, false);
    text(u"TMCL", kSongTrackCredits, false);
    number(u"FILESIZE", kSongFileSizeBytes);
    number(u"XSRC", kSongContentSourceFlag);
    record->setInt(u"COID", 0);
    if (!rowops::isNull(song.getBuffer(), kSongsTable, kSongDRM))
        record->setInt(u"@DU6", song.getString(kSongDRM) == u"TRUE" ? 1 : 0);
    return true;
}

// Builds a library song from a device row, or returns null unless FRMT reads as 0, both path
// columns can be read and root_ is set. The caller owns the result.
PCSongRecord* CPCQsStorageLink7::songRecordFromDeviceRecord(PCMirrorBookRecord* record) {
    if (!record) return nullptr;
    std::int32_t format = -1;
    if (!record->getInt(u"FRMT", &format) || format != 0) return nullptr;
    std::u16string folder, name;
    if (!record->getString(u"FPTH", &folder) || !record->getString(u"FNAM", &name) || root_.empty())
        return nullptr;
    // The record is constructed in place in COM task memory, so its memory must go back through
    // CoTaskMemFree, not delete.
    void* block = CoTaskMemAlloc(sizeof(PCSongRecord));
    if (!block) return nullptr;
    auto* song = new (block) PCSongRecord;
    song->setSourceTypeEnum(4);
    song->setFileMediaTypeEnum(1);
    song->setFilePath(joinPlayerPath(root_, folder, name).c_str());
    std::u16string volume = root_;
    // The volume is stored without its trailing backslash, "E:" for "E:\", while the file path
    // above needs root_ unchanged.
    if (!volume.empty() && volume.back() == u'\\') volume.pop_back();
    song->setFileVolume(volume.c_str());
    const std::size_t dot = name.rfind(u'.');
    // The codec is the extension without its dot, "mp3" for "a.mp3". The temporary string lives
    // until the call ends, so its pointer is valid only during setCodecType.
    song->setCodecType(dot == std::u16string::npos ? u"" : name.substr(dot + 1).c_str());
    std::int32_t index = 0;
    record->getIndex(&index);
    song->setExternalSongID(decimal(index).c_str());

    // n and t are reused for all columns, so each setter must stay behind its own successful read;
    // otherwise it would store the previous column's value.
    std::int32_t n = 0;
    std::u16string t;
    if (record->getInt(u"BITRATE", &n)) song->setBitRate(n);
    if (record->getInt(u"SAMPLERATE", &n)) song->setSamplingRate(n);
    if (record->getInt(u"TOTALTIME", &n)) song->setDurationSeconds(n);
    if (record->getString(u"TPE1", &t)) song->setArtist(t.c_str());
    if (record->getString(u"TALB", &t)) song->setAlbum(t.c_str());
    if (record->getString(u"TCON", &t)) song->setGenre(t.c_str());
    if (record->getString(u"TIT2", &t)) song->setTitle(t.c_str());
    if (record->getInt(u"TRCK", &n)) song->setTrackNumber(n);
    if (record->getInt(u"TYER", &n)) song->setYear(n);
    if (record->getString(u"COMM", &t)) song->setComments(t.c_str());
    if (record->getString(u"TMCL", &t)) song->setTrackCredits(t.c_str());
    if (record->getInt(u"FILESIZE", &n)) song->setFileSizeBytes(n);
    if (record->getInt(u"XSRC", &n)) song->setContentSourceFlag(n);
    if (record->getInt(u"@DU6", &n)) song->setDRM(n ? u"TRUE" : u"FALSE");
    return song;
}

// Writes the tags of the first usable song entry to the file, then updates the device database.
// After a successful file write the method returns at once; a failed write moves on to the next
// entry.
HRESULT CPCQsStorageLink7::setMetadataForContent(BSTR filePath, VARIANT* mediaItem) {
    return com::comBoundary([&]() -> HRESULT {
        if (SysStringLen(filePath) == 0) return E_INVALIDARG;
        void* block = listBlock(mediaItem);
        if (!block) return E_FAIL;
        const ULONG count = listEntryCount<void*>(block);
        if (count == 0) return S_FALSE;
        // The lock is taken after the argument checks and held until the lambda returns, so it
        // spans both the file write and the database update.
        auto lock = lockObject();
        const std::u16string path(filePath, SysStringLen(filePath));
        HRESULT result = S_OK;
        auto** entries = static_cast<const std::uint32_t**>(block);
        for (ULONG i = 0; i < count; ++i) {
            const std::uint32_t* entry = entries[i];
            if (!entry) continue;
            // The first 32 bits of an entry tell its kind and must be checked before the cast to
            // PCSongRecord. Images are passed over without affecting the result.
            if (*entry == kRecordKindImage) continue;
            if (*entry != kRecordKindSong) {
                // An unknown kind does not stop the loop, and this error is replaced if a later
                // song reaches writeMetaData.
                result = E_FAIL;
                continue;
            }
            PCSongRecord song;
            song.copyFrom(*reinterpret_cast<const PCSongRecord*>(entry));
            IMetaDataRW6_CE001* server = tagServerFor(path);
            if (!server) continue;
            tags::MusicItemBuilder item(tags::MusicItem::kWriteCount);
            if (!item.valid()) return E_OUTOFMEMORY;
            using namespace tags::MusicItem;
            item.setText(artist, song.getArtist());
            item.setText(album, song.getAlbum());
            item.setText(genre, song.getGenre());
            item.setText(title, song.getTitle());
            item.setText(comments, song.getComments());
            item.setText(credits, song.getTrackCredits());
            item.setText(notes, song.getTrackNotes());
            // A value the library does not hold is written as absent (0).
            item.setUI4(year, static_cast<ULONG>(std::max(song.getYear(), 0)));
            // Without the clamp, a value of -1 would be cast to 4294967295 and written as the
            // track number.
            item.setUI4(track, static_cast<ULONG>(std::max(song.getTrackNumber(), 0)));
            VARIANT v;
            VariantInit(&v);
            if (FAILED(item.detach(&v))) return E_OUTOFMEMORY;
            result = server->writeMetaData(filePath, v);
            // The database is left alone when the file could not be written. This error is
            // returned unless a later entry changes it.
            if (FAILED(result)) continue;
            // The database row follows the file: the block goes to updateDeviceDB, which takes
            // it over, so later entries are not looked at.
            VARIANT ids;
            VariantInit(&ids);
            // The update's own result is returned, so a failure here can be reported although the
            // file already carries the new tags.
            result = updateDeviceDB(mediaItem, 1, &ids);
            // The ID list is not passed on to the caller, so its block is freed here whether or
            // not the update succeeded.
            if (void* idBlock = listBlock(&ids)) CoTaskMemFree(idBlock);
            return result;
        }
        return result;
    });
}

}  // namespace talmo::devices
