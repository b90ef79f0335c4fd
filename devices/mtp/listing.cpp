// QSObjectTransferLink: listing the player's storage tree (whole or item by item) and moving tags
// between the player's metadata and song records.
#include <algorithm>
#include <cstring>

#include "object_transfer_link.h"
#include "win/mmreg.h"

namespace talmo::devices {

namespace {

// Size of the pointer array walkStorage hands to Next, and the bound of its release loops; request
// and array must keep the same size.
constexpr ULONG kBatch = 100;

// Cuts to 259 characters and folds only A to Z. List entries and file extensions both pass through
// here, so they compare equal; letters outside ASCII keep their case.
std::u16string lowered(std::u16string_view s) {
    std::u16string out(s.substr(0, 259));
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return out;
}

// Returns the part after the last dot, without the dot: "a.b.MP3" gives "MP3". A name with no dot,
// or one that ends in a dot, gives an empty text.
std::u16string extensionOf(std::u16string_view name) {
    const std::size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos || dot + 1 == name.size()) return {};
    return std::u16string(name.substr(dot + 1));
}

// A metadata item's value (freed by the holder), when it exists with the given type.
struct Item {
    BYTE* value = nullptr;
    UINT length = 0;
    WMDM_TAG_DATATYPE type{};
    ~Item() { CoTaskMemFree(value); }
};
// A null value counts as absent even when the call succeeds. The type is only reported, so callers
// must check it before they read the value. Use a fresh Item for each query: a second one would
// overwrite the pointer without freeing the first value.
bool query(IWMDMMetaData* m, const char16_t* name, Item& item) {
    return SUCCEEDED(m->QueryByName(name, &item.type, &item.value, &item.length)) && item.value;
}
std::u16string textOf(const Item& item) {
    // The length is in bytes. "Jazz" with its terminator is 10 bytes, so 5 characters are copied
    // and the cut at the first null leaves 4; a value sent without a terminator works as well.
    std::u16string t(item.length / 2, u'\0');
    std::memcpy(t.data(), item.value, t.size() * 2);
    const std::size_t end = t.find(u'\0');
    if (end != std::u16string::npos) t.resize(end);
    return t;
}
template <class T>
T numberOf(const Item& item) {
    // Starts from zero and copies no more than the item holds, so a value shorter than T is never
    // read past its end. memcpy also spares the buffer any alignment demand.
    T v{};
    std::memcpy(&v, item.value, std::min<std::size_t>(sizeof v, item.length));
    return v;
}
// Leading decimal digits of a text.
std::int32_t leadingNumber(const std::u16string& t) {
    // Wider than the result, so the range check comes before any overflow. "2004-05-01" gives 2004
    // and "3/12" gives 3; no leading digit gives 0, and so does a number above 0x7FFFFFFF, which
    // callers take as no value.
    std::int64_t v = 0;
    for (char16_t c : t) {
        if (c < u'0' || c > u'9') break;
        v = v * 10 + (c - u'0');
        if (v > 0x7FFFFFFF) return 0;
    }
    return static_cast<std::int32_t>(v);
}
bool oleDate(const Item& item, double& out) {
    // numberOf would fill a short value up with zeros, so a truncated date is refused here.
    if (item.length < sizeof(WMDMDATETIME)) return false;
    const auto d = numberOf<WMDMDATETIME>(item);
    // The third field is the day of the week, which the conversion ignores. The conversion itself
    // rejects impossible dates, and the column then stays unset.
    SYSTEMTIME st{d.wYear, d.wMonth, 0, d.wDay, d.wHour, d.wMinute, d.wSecond, 0};
    return SystemTimeToVariantTime(&st, &out) != 0;
}

void addText(IWMDMMetaData* m, const char16_t* name, const std::u16string& text) {
    // AddItem takes a pointer to non-const bytes, hence the copy. The size sent is in bytes and
    // counts the terminator: "Rock" goes as 10.
    std::u16string t = text;
    m->AddItem(WMDM_TYPE_STRING, name,
               reinterpret_cast<BYTE*>(t.data()),  // the terminator travels too
               static_cast<UINT>((t.size() + 1) * sizeof(char16_t)));
}
void addDword(IWMDMMetaData* m, const char16_t* name, DWORD v) {
    m->AddItem(WMDM_TYPE_DWORD, name, reinterpret_cast<BYTE*>(&v), sizeof v);
}

// The attributes of a storage (IWMDMStorage2::GetAttributes2 with room for the audio and video
// format records); E_NOINTERFACE without IWMDMStorage2.
HRESULT attributesOf(IWMDMStorage* storage, DWORD& attributes) {
    auto s2 = com::ComPtr<IWMDMStorage2>::from(storage);
    if (!s2) return E_NOINTERFACE;
    DWORD extra = 0;
    WAVEFORMATEX audio{};
    // Only gives the call somewhere to write; both format records are dropped and just the
    // attributes are kept.
    BYTE video[88] = {};
    return s2->GetAttributes2(&attributes, &extra, &audio,
                              reinterpret_cast<_VIDEOINFOHEADER*>(video));
}

}  // namespace

// Splits at ";" into a sorted set of lower-case extensions without their dot: ".MP3;wma;mp3" gives
// "mp3" and "wma". An empty text gives an empty set, which matches nothing.
std::vector<std::u16string> parseFormatList(std::u16string_view text) {
    std::vector<std::u16string> set;
    if (text.empty()) return set;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t semi = text.find(u';', pos);
        const bool last = semi == std::u16string_view::npos;
        std::u16string entry = lowered(text.substr(pos, last ? text.npos : semi - pos));
        // A final ";" adds nothing.
        if (last && entry.empty() && pos > 0) break;
        // A lone "." keeps its dot, because isFormatWanted uses it as the entry for folders.
        if (entry.size() > 1 && entry.front() == u'.') entry.erase(0, 1);
        // An empty entry between two semicolons is kept, as in "mp3;;wma", and matches files
        // without an extension.
        if (std::find(set.begin(), set.end(), entry) == set.end()) set.push_back(entry);
        if (last) break;
        pos = semi + 1;
    }
    std::sort(set.begin(), set.end());
    return set;
}

// "*" covers each file extension, the empty one included, but not folders: those are wanted only
// when the list names ".". So "*" lists files alone and "*;." lists both.
bool isFormatWanted(std::u16string_view extension, const std::vector<std::u16string>& set) {
    const std::u16string e = lowered(extension);
    if (std::find(set.begin(), set.end(), e) != set.end()) return true;
    return e != u"." && std::find(set.begin(), set.end(), u"*") != set.end();
}

// Makes a record in task memory, since it goes out through a VARIANT and is released with
// CoTaskMemFree. No destructor runs then, so the record must not own anything that needs one.
// Returns null when memory runs out; otherwise the caller owns the record.
PCSongRecord* CQSObjectTransferLink::newRecord(const std::u16string& path) {
    void* block = CoTaskMemAlloc(sizeof(PCSongRecord));
    if (!block) return nullptr;
    auto* record = new (block) PCSongRecord;
    // The limit of 254 characters counts the device key in front of the path.
    record->setFilePath((deviceKey_ + path).substr(0, 254).c_str());
    record->setFileVolume(deviceKey_.substr(0, 44).c_str());
    return record;
}

// Fills the record from the file's size and its metadata. An item that is missing or has an
// unexpected type leaves its column as it was, so a value set before the call, such as the codec
// taken from the extension, survives unless the metadata has its own.
void CQSObjectTransferLink::fillSongRecordFromStorage(PCSongRecord& r, IWMDMStorage* storage) {
    DWORD low = 0, high = 0;
    if (SUCCEEDED(storage->GetSize(&low, &high)))
        r.setFileSizeBytes(static_cast<std::int32_t>(low));
    r.setSourceTypeEnum(4);
    r.setFileMediaTypeEnum(1);
    auto s3 = com::ComPtr<IWMDMStorage3>::from(storage);
    com::ComPtr<IWMDMMetaData> m;
    // Without metadata the record keeps just the columns set above; the DRM column is not written
    // either.
    if (!s3 || FAILED(s3->GetMetadata(m.put())) || !m) return;
    struct TextColumn {
        const char16_t* name;
        void (PCSongRecord::*set)(const char16_t*);
    };
    static constexpr TextColumn kTexts[] = {
        {g_wszWMDMPersistentUniqueID, &PCSongRecord::setExternalSongID},
        {g_wszWMDMAuthor, &PCSongRecord::setArtist},
        {g_wszWMDMAlbumTitle, &PCSongRecord::setAlbum},
        {g_wszWMDMGenre, &PCSongRecord::setGenre},
        {g_wszWMDMTitle, &PCSongRecord::setTitle},
        {g_wszWMDMMediaCredits, &PCSongRecord::setTrackCredits},
        {g_wszWMDMDescription, &PCSongRecord::setTrackNotes},
        {g_wszWMDMCodec, &PCSongRecord::setCodecType},
    };
    for (const TextColumn& c : kTexts) {
        // Declared inside the loop so that each value is freed before the next query.
        Item item;
        if (query(m.get(), c.name, item) && item.type == WMDM_TYPE_STRING)
            (r.*c.set)(textOf(item).c_str());
    }
    {
        Item item;
        if (query(m.get(), g_wszWMDMYear, item) && item.type == WMDM_TYPE_STRING) {
            // The year arrives as text, possibly a whole date, and only its leading digits count.
            // Zero means none was found and leaves the column null.
            const std::int32_t year = leadingNumber(textOf(item));
            if (year) r.setYear(year);
        }
    }
    // A bit rate is the average one; whether it varies is not known, so VariableBitRate stays
    // null.
    struct NumberColumn {
        const char16_t* name;
        void (PCSongRecord::*set)(std::int32_t);
    };
    static constexpr NumberColumn kNumbers[] = {
        {g_wszWMDMBitrate, &PCSongRecord::setBitRate},
        {g_wszWMDMSampleRate, &PCSongRecord::setSamplingRate},
        {g_wszWMDMNumChannels, &PCSongRecord::setNumberOfChannels},
    };
    for (const NumberColumn& c : kNumbers) {
        Item item;
        if (query(m.get(), c.name, item) && item.type == WMDM_TYPE_DWORD)
            (r.*c.set)(static_cast<std::int32_t>(numberOf<DWORD>(item)));
    }
    {
        Item item;
        // The track number is accepted as a number or as text; "3/12" is stored as 3.
        if (query(m.get(), g_wszWMDMTrack, item)) {
            if (item.type == WMDM_TYPE_DWORD) {
                r.setTrackNumber(static_cast<std::int32_t>(numberOf<DWORD>(item)));
            } else if (item.type == WMDM_TYPE_STRING) {
                const std::int32_t track = leadingNumber(textOf(item));
                if (track) r.setTrackNumber(track);
            }
        }
    }
    for (auto [name, column] : {std::pair{g_wszWMDMPlayCount, int{kSongPlayCount}},
                                std::pair{g_wszWMDMUserRating, int{kSongMyRating}}}) {
        Item item;
        if (query(m.get(), name, item) && item.type == WMDM_TYPE_DWORD)
            r.setLong(column, static_cast<std::int32_t>(numberOf<DWORD>(item)));
    }
    {
        Item item;
        // The duration comes in units of 100 ns and is cut to whole seconds: 2,459,000,000 becomes
        // 245.
        if (query(m.get(), g_wszWMDMDuration, item) && item.type == WMDM_TYPE_QWORD)
            r.setDurationSeconds(
                static_cast<std::int32_t>(numberOf<std::uint64_t>(item) / 10000000u));
    }
    {
        Item item;
        double date = 0;
        if (query(m.get(), g_wszWMDMFileCreationDate, item) && item.type == WMDM_TYPE_DATE &&
            oleDate(item, date))
            rowops::setDate(r.getBuffer(), kSongsTable, kSongDateCreated, date);
    }
    {
        Item item;
        double date = 0;
        if (query(m.get(), g_wszWMDMLastModifiedDate, item) && item.type == WMDM_TYPE_DATE &&
            oleDate(item, date))
            r.setLastUpdated(date);
    }
    Item item;
    // A missing item, or one of another type, counts as not protected, so "FALSE" is written in
    // that case too.
    const bool protectedFile = query(m.get(), g_wszWMDMIsProtected, item) &&
                               item.type == WMDM_TYPE_BOOL && numberOf<DWORD>(item) != 0;
    r.setDRM(protectedFile ? u"TRUE" : u"FALSE");
}

// The reverse of fillSongRecordFromStorage, for the columns that are sent back. Null columns are
// left out, so the device gets no empty texts or zeros for values the record does not have. Size,
// dates, channel count and the persistent ID are read from the player but not written.
void CQSObjectTransferLink::buildMetadataFromRecord(IWMDMMetaData* m, const PCSongRecord& r) {
    const SongsRow& row = *r.getBuffer();
    auto has = [&](int column) { return !rowops::isNull(&row, kSongsTable, column); };
    struct TextColumn {
        int column;
        const char16_t* name;
    };
    static constexpr TextColumn kTexts[] = {
        {kSongArtist, g_wszWMDMAuthor},
        {kSongTitle, g_wszWMDMTitle},
        {kSongAlbum, g_wszWMDMAlbumTitle},
        {kSongGenre, g_wszWMDMGenre},
        {kSongTrackCredits, g_wszWMDMMediaCredits},
        {kSongTrackNotes, g_wszWMDMDescription},
        {kSongCodecType, g_wszWMDMCodec},
    };
    for (const TextColumn& c : kTexts)
        if (has(c.column)) addText(m, c.name, r.getString(c.column));
    if (has(kSongYear)) {
        // Sent as text because the reading side expects a text here. The digits are ASCII, so
        // copying them one by one into 16-bit characters is enough.
        const std::string y = std::to_string(r.getYear());
        addText(m, g_wszWMDMYear, std::u16string(y.begin(), y.end()));
    }
    struct NumberColumn {
        int column;
        const char16_t* name;
    };
    static constexpr NumberColumn kNumbers[] = {
        {kSongBitRate, g_wszWMDMBitrate},     {kSongSamplingRate, g_wszWMDMSampleRate},
        {kSongTrackNumber, g_wszWMDMTrack},   {kSongPlayCount, g_wszWMDMPlayCount},
        {kSongMyRating, g_wszWMDMUserRating},
    };
    for (const NumberColumn& c : kNumbers)
        if (has(c.column)) addDword(m, c.name, static_cast<DWORD>(r.getLong(c.column)));
    if (has(kSongDurationSeconds)) {
        // Widened to 64 bits before the multiplication: 245 seconds are already 2,450,000,000
        // units, more than a signed 32-bit number holds.
        std::uint64_t duration =
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.getDurationSeconds())) *
            10000000u;
        m->AddItem(WMDM_TYPE_QWORD, g_wszWMDMDuration, reinterpret_cast<BYTE*>(&duration),
                   sizeof duration);
    }
    // Only a file marked protected is written so; an empty or unknown DRM text is not.
    if (has(kSongDRM) && r.getString(kSongDRM) == u"TRUE") {
        DWORD yes = 1;
        m->AddItem(WMDM_TYPE_BOOL, g_wszWMDMIsProtected, reinterpret_cast<BYTE*>(&yes), sizeof yes);
    }
}

// Walks depth first and appends a record for each wanted entry, a folder before its contents. The
// path names the folder itself and must end in a backslash, since names are appended to it
// directly. Errors travel in listing.failed, which the caller has to check after the call.
void CQSObjectTransferLink::walkStorage(const std::u16string& path, IWMDMStorage* folder,
                                        Listing& listing) {
    com::ComPtr<IWMDMEnumStorage> e;
    HRESULT hr = folder->EnumStorage(e.put());
    // A folder the device could not list fails the whole listing: a list without its songs
    // would be taken for the player's contents and its rows forgotten.
    if (hr != S_OK || !e) {
        listing.failed =
            reportFailure(FAILED(hr) ? hr : E_FAIL, 146, u"pStorage->EnumStorage(&pEnumStorage)");
        return;
    }
    for (;;) {
        // Cleared for each round, so slots that Next did not fill are null and the release loops
        // can skip them.
        IWMDMStorage* batch[kBatch] = {};
        ULONG got = 0;
        hr = e->Next(kBatch, batch, &got);
        if (FAILED(hr)) {
            // A failed call may still have handed over some entries; their references are released
            // here.
            for (ULONG i = 0; i < got && i < kBatch; ++i)
                if (batch[i]) batch[i]->Release();
            listing.failed = reportFailure(hr, 150, u"pEnumStorage->Next(...)");
            return;
        }
        for (ULONG i = 0; i < got; ++i) {
            com::ComPtr<IWMDMStorage> item;
            // Takes over the reference from Next without adding one, so each continue below
            // releases the entry.
            item.attach(batch[i]);
            // A listing asked to stop ends at the next entry: a list cut short is no list of the
            // player's contents.
            if (cancel) {
                // The entries after this one are still bare pointers that no holder releases.
                for (ULONG j = i + 1; j < got && j < kBatch; ++j)
                    if (batch[j]) batch[j]->Release();
                listing.failed = E_ABORT;
                return;
            }
            DWORD attributes = 0;
            // An entry whose attributes cannot be read is skipped and the listing goes on, unlike
            // a folder that cannot be listed.
            if (FAILED(attributesOf(item.get(), attributes))) continue;
            bool counted = false;
            if (attributes & WMDM_FILE_ATTR_FOLDER) {
                char16_t name[260] = {};
                if (FAILED(item->GetName(name, 260))) continue;
                const std::u16string sub = path + name + u"\\";
                if (isFormatWanted(u".", listingExtensions_)) {
                    if (PCSongRecord* r = newRecord(sub)) {
                        listing.records.push_back(r);
                        counted = true;
                    }
                }
                // Progress is reported at every twentieth record. Without the counted flag, a
                // folder that added no record would repeat the event while the count stands at a
                // multiple of 20.
                if (counted && listing.records.size() % 20 == 0)
                    events.fire(
                        DISPID_portableCrawlStatus, LONG{0}, com::Bstr(deviceName_),
                        static_cast<LONG>(listing.used ? static_cast<long double>(listing.units) *
                                                             100 / listing.used
                                                       : 0));
                walkStorage(sub, item.get(), listing);
                // A failure or a stop inside the subfolder ends each level above it in turn.
                if (FAILED(listing.failed)) return;
                continue;
            }
            if (!(attributes & WMDM_FILE_ATTR_FILE)) continue;
            char16_t name[255] = {};
            if (FAILED(item->GetName(name, 255))) continue;
            const std::u16string extension = extensionOf(name);
            if (!isFormatWanted(extension, listingExtensions_)) continue;
            PCSongRecord* r = newRecord(path + name);
            if (!r) continue;
            // Set before the metadata is read, so the extension serves only when the file names no
            // codec of its own.
            r->setCodecType(extension.c_str());
            fillSongRecordFromStorage(*r, item.get());
            listing.records.push_back(r);
            // Counts whole 4 KiB units, the measure of listing.used: 5,000,000 bytes add 1220. The
            // cast back to unsigned keeps a size between 2 and 4 GB from turning negative.
            listing.units += static_cast<std::uint32_t>(r->getFileSizeBytes()) >> 12;
            if (listing.records.size() % 20 == 0)
                events.fire(
                    DISPID_portableCrawlStatus, LONG{0}, com::Bstr(deviceName_),
                    static_cast<LONG>(listing.used ? static_cast<long double>(listing.units) * 100 /
                                                         listing.used
                                                   : 0));
        }
        // Tested only after the batch has been handled, because the last, short batch comes with
        // S_FALSE and its entries still count.
        if (hr != S_OK) break;
    }
}

// Lists everything below the starting path in one call. On success the caller owns both the block
// of pointers and each record in it; on failure all records are freed and out is not touched.
HRESULT CQSObjectTransferLink::getDeviceContentList(BSTR startingPath, BSTR supportedFormat,
                                                    VARIANT* out) {
    if (!device_) return reportFailure(E_FAIL, 88, u"E_FAIL");
    // A stop asked for before this listing was for an operation that has ended.
    cancel = false;
    // Kept in a member because walkStorage reads it at each level; it is emptied again once the
    // walk ends.
    listingExtensions_ = parseFormatList(supportedFormat ? supportedFormat : u"");
    com::ComPtr<IWMDMStorage> start = findStorageByPath(startingPath ? startingPath : u"");
    if (!start) return E_INVALIDARG;
    com::ComPtr<IWMDMStorageGlobals> globals;
    HRESULT hr = start->GetStorageGlobals(globals.put());
    if (FAILED(hr) || !globals) {
        reportFailure(FAILED(hr) ? hr : E_FAIL, 100, u"pRoot->GetStorageGlobals(&pGlobals)");
        return E_FAIL;
    }
    DWORD totalLow = 0, totalHigh = 0, freeLow = 0, freeHigh = 0;
    if (FAILED(hr = globals->GetTotalSize(&totalLow, &totalHigh))) {
        reportFailure(hr, 105, u"pGlobals->GetTotalSize(&dwSizeLow, &dwSizeHigh)");
        return E_FAIL;
    }
    if (FAILED(hr = globals->GetTotalFree(&freeLow, &freeHigh))) {
        reportFailure(hr, 111, u"pGlobals->GetTotalFree(&dwSizeLow, &dwSizeHigh)");
        return E_FAIL;
    }
    Listing listing;
    // Used space in 4 KiB units, which lets large sizes fit 32 bits. The high half counts 2^32
    // bytes, or 2^20 units, hence the shift by 20: a total of 6 GiB is high 1 and low 0x80000000,
    // so 0x100000 + 0x80000 units.
    listing.used = ((totalHigh << 20) | (totalLow >> 12)) - ((freeHigh << 20) | (freeLow >> 12));
    walkStorage(u"\\", start.get(), listing);
    listingExtensions_.clear();
    if (FAILED(listing.failed)) {
        for (PCSongRecord* r : listing.records)
            CoTaskMemFree(r);
        return listing.failed;
    }
    // With no records, out stays as the caller passed it, while the done event and S_OK follow all
    // the same.
    if (!listing.records.empty()) {
        const std::size_t n = listing.records.size();
        auto** block = static_cast<PCSongRecord**>(CoTaskMemAlloc(n * sizeof(PCSongRecord*)));
        if (!block) {
            for (PCSongRecord* r : listing.records)
                CoTaskMemFree(r);
            return E_OUTOFMEMORY;
        }
        std::copy(listing.records.begin(), listing.records.end(), block);
        if (out) {
            // Out must be an initialized VARIANT, since it is cleared first. It carries no count;
            // setMetadataForContent gets the count of such a list from the block itself, through
            // listEntryCount.
            VariantClear(out);
            out->vt = VT_BYREF | VT_I1;
            out->byref = block;
        }
    }
    events.fire(DISPID_portableCrawlDone);
    return S_OK;
}

// The two stacks and the path describe one position and must be emptied together. The format list
// may stay, as getFirstContentOnDevice replaces it.
void CQSObjectTransferLink::resetEnumeration() {
    folderStack_.clear();
    enumStack_.clear();
    currentPath_.clear();
}

// Can be called with no enumeration running. It fires no done event, and a following
// getNextContentOnDevice returns E_FAIL.
HRESULT CQSObjectTransferLink::stopDeviceContentEnumeration() {
    resetEnumeration();
    return S_OK;
}

HRESULT CQSObjectTransferLink::getFirstContentOnDevice(BSTR startingPath, BSTR supportedFormats,
                                                       VARIANT* out) {
    if (!device_) return E_FAIL;
    // Drops a running enumeration before anything else can fail, so an error below leaves none
    // active.
    resetEnumeration();
    enumerationExtensions_ = parseFormatList(supportedFormats ? supportedFormats : u"");
    currentPath_.assign(1, u'\\');  // one character: GCC 12 misjudges assign(const char16_t*)
    com::ComPtr<IWMDMStorage> start = findStorageByPath(startingPath ? startingPath : u"");
    if (!start) return E_INVALIDARG;
    com::ComPtr<IWMDMEnumStorage> e;
    HRESULT hr = start->EnumStorage(e.put());
    if (FAILED(hr) || !e) {
        reportFailure(FAILED(hr) ? hr : E_FAIL, 266, u"pRoot->EnumStorage(&pEnum)");
        return E_FAIL;
    }
    // Pushed only after the start folder could be opened; both stacks must have the same depth.
    folderStack_.push_back(start);
    enumStack_.push_back(e);
    // Its result is not passed on: a player with nothing to list still gives S_OK, with an empty
    // out and the done event.
    getNextContentOnDevice(out);
    return S_OK;
}

// Delivers one record per call, owned by the caller. The end is an empty VARIANT with S_OK; after
// that the stacks are empty and a further call returns E_FAIL.
HRESULT CQSObjectTransferLink::getNextContentOnDevice(VARIANT* out) {
    if (folderStack_.empty() || enumStack_.empty()) return E_FAIL;
    VARIANT item;
    VariantInit(&item);
    nextContentStep(&item);
    if (out) {
        // VariantClear frees nothing behind VT_BYREF, so a record still in out from the previous
        // call remains the caller's to free.
        VariantClear(out);
        *out = item;
    } else if (item.vt == (VT_BYREF | VT_I1)) {
        // Nobody receives the record, so it is freed here; the enumeration has moved on by one
        // entry all the same.
        CoTaskMemFree(item.byref);
    }
    if (item.vt == VT_EMPTY) {
        events.fire(DISPID_portableCrawlDone);
        resetEnumeration();
    }
    return S_OK;
}

// The walk of walkStorage with its recursion turned into two stacks, so that it can pause after
// each record and resume at the next call. The tops of the stacks and currentPath_ must name the
// same folder. Needs non-empty stacks; returns false once the start folder is exhausted.
bool CQSObjectTransferLink::nextContentStep(VARIANT* out) {
    for (;;) {
        // A plain pointer suffices, as the stack holds the reference while this folder is being
        // read.
        IWMDMEnumStorage* e = enumStack_.back().get();
        for (;;) {
            com::ComPtr<IWMDMStorage> item;
            ULONG got = 0;
            // A failing Next ends the folder just as its normal end does, whereas walkStorage
            // fails the whole listing.
            if (FAILED(e->Next(1, item.put(), &got)) || got != 1 || !item) break;
            DWORD attributes = 0;
            if (FAILED(attributesOf(item.get(), attributes))) continue;
            if (attributes & WMDM_FILE_ATTR_FOLDER) {
                char16_t name[260] = {};
                if (FAILED(item->GetName(name, 260))) continue;
                com::ComPtr<IWMDMEnumStorage> inner;
                // A folder that cannot be opened is passed over without a record, before the path
                // or the stacks change.
                if (FAILED(item->EnumStorage(inner.put())) || !inner) continue;
                currentPath_ += name;
                currentPath_ += u"\\";
                folderStack_.push_back(item);
                enumStack_.push_back(inner);
                // The folder is already on the stacks when its record is returned, so the next
                // call goes on with its contents.
                if (isFormatWanted(u".", enumerationExtensions_)) {
                    if (PCSongRecord* r = newRecord(currentPath_)) {
                        out->vt = VT_BYREF | VT_I1;
                        out->byref = r;
                        return true;
                    }
                }
                e = inner.get();
                continue;
            }
            if (!(attributes & WMDM_FILE_ATTR_FILE)) continue;
            char16_t name[255] = {};
            if (FAILED(item->GetName(name, 255))) continue;
            const std::u16string extension = extensionOf(name);
            if (!isFormatWanted(extension, enumerationExtensions_)) continue;
            PCSongRecord* r = newRecord(currentPath_ + name);
            if (!r) continue;
            r->setCodecType(extension.c_str());
            fillSongRecordFromStorage(*r, item.get());
            out->vt = VT_BYREF | VT_I1;
            out->byref = r;
            return true;
        }
        // This folder is done.
        if (folderStack_.size() <= 1) return false;
        folderStack_.pop_back();
        enumStack_.pop_back();
        // Removes the trailing backslash, then cuts after the one before it: "\Music\Rock\"
        // becomes "\Music\". The parent's enumerator then continues behind the folder just
        // finished.
        if (!currentPath_.empty()) currentPath_.pop_back();
        const std::size_t slash = currentPath_.rfind(u'\\');
        currentPath_.resize(slash == std::u16string::npos ? 0 : slash + 1);
    }
}

HRESULT CQSObjectTransferLink::getMetadataForContent(BSTR fileId, VARIANT* out) {
    com::ComPtr<IWMDMStorage> storage = findStorage(fileId ? fileId : u"");
    if (!storage) return E_INVALIDARG;
    // Checked apart from attributesOf, which would also fail without this interface, so that the
    // case gets its own report.
    if (!com::ComPtr<IWMDMStorage2>::from(storage.get()))
        return reportFailure(E_FAIL, 433, u"E_FAIL");
    DWORD attributes = 0;
    HRESULT hr = attributesOf(storage.get(), attributes);
    if (FAILED(hr)) {
        reportFailure(hr, 443,
                      u"pStorage2->GetAttributes2(&dwAttr, &dwAttr2, &wavformat, &vidformat)");
        return E_FAIL;
    }
    // Folders are refused; only files have a song record.
    if (!(attributes & WMDM_FILE_ATTR_FILE)) return E_INVALIDARG;
    void* block = CoTaskMemAlloc(sizeof(PCSongRecord));
    if (!block) return E_OUTOFMEMORY;
    // Built without newRecord, so this function leaves the record's path and volume unset.
    auto* r = new (block) PCSongRecord;
    fillSongRecordFromStorage(*r, storage.get());
    if (out) {
        VariantClear(out);
        out->vt = VT_BYREF | VT_I1;
        out->byref = r;
    } else {
        CoTaskMemFree(r);
    }
    return S_OK;
}

HRESULT CQSObjectTransferLink::setMetadataForContent(BSTR filePath, VARIANT* mediaItem) {
    com::ComPtr<IWMDMStorage> storage = findStorage(filePath ? filePath : u"");
    if (!storage) {
        reportFailure(E_FAIL, 1749, u"NULL");
        return E_INVALIDARG;
    }
    auto s3 = com::ComPtr<IWMDMStorage3>::from(storage.get());
    if (!s3) return reportFailure(E_FAIL, 1756, u"NULL");
    com::ComPtr<IWMDMMetaData> metadata;
    // Starts from an empty object, so it holds only what buildMetadataFromRecord adds.
    HRESULT hr = s3->CreateEmptyMetadataObject(metadata.put());
    if (FAILED(hr) || !metadata) {
        reportFailure(FAILED(hr) ? hr : E_FAIL, 1761,
                      u"pStorage3->CreateEmptyMetadataObject(&pMetaData)");
        return E_FAIL;
    }
    // The item comes as the contract's list: a block of record pointers, taken over here (the
    // block is freed, the records stay the caller's).
    void* block = listBlock(mediaItem);
    if (!block) {
        reportFailure(E_FAIL, 1765, u"NULL");
        return E_INVALIDARG;
    }
    const ULONG count = listEntryCount<void*>(block);
    auto** records = static_cast<PCSongRecord**>(block);
    // Only the first record of the list is used; an empty list ends in E_INVALIDARG, after the
    // block has been freed.
    const PCSongRecord* record = count ? records[0] : nullptr;
    // The kind is checked before the columns are read as those of a song.
    if (record && record->kind() == kRecordKindSong) {
        buildMetadataFromRecord(metadata.get(), *record);
        s3->SetMetadata(metadata.get());
    }
    CoTaskMemFree(block);
    // Emptied so that the caller is not left with a pointer to the freed block. The error returns
    // above come before the block is taken over and leave the item as it was.
    mediaItem->vt = VT_EMPTY;
    mediaItem->byref = nullptr;
    return record ? S_OK : E_INVALIDARG;
}

}  // namespace talmo::devices
