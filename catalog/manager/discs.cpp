// PCContentMgr6_CE001: audio discs (read, lookup, submit, removal), the CD drives and the data
// disc crawl.
#include "content_manager.h"
#include "disc_title.h"
#include "win/drives.h"

namespace talmo::catalog {

namespace {

// Gives 0 for a variant that is not a plain BSTR, or whose string is null or empty; callers take 0
// as "no drive". Only the first character counts, so "D", "D:" and "D:\" all give D.
char16_t firstLetter(const VARIANT& v) {
    if (v.vt != VT_BSTR || !v.bstrVal || !v.bstrVal[0]) return 0;
    return v.bstrVal[0];
}

char16_t firstLetter(BSTR b) {
    return b && b[0] ? b[0] : 0;
}

// Turns D into "D:", the form by which onLookupDone and cdRemoved select a disc's songs.
std::u16string volumeOf(char16_t letter) {
    return std::u16string{letter, u':'};
}

std::u16string idList(const std::vector<std::int32_t>& ids) {
    std::u16string text;
    PCDatabaseUtils::formatIDList(ids, text, u',');
    return text;
}

// Reads one text property. The getter hands over a BSTR that is freed here on every path, which is
// fine for null too. A failing getter yields an empty text, so the record's field is then set to
// empty.
template <class Get>
std::u16string textProperty(ICDDBMusicItem6_CE001* item, Get get) {
    BSTR b = nullptr;
    std::u16string out;
    if (SUCCEEDED((item->*get)(&b)) && b) out.assign(b, SysStringLen(b));
    SysFreeString(b);
    return out;
}

// Keeps a failed getter apart from a real 0: on nullopt the callers leave the record's field as it
// was, while 0 is stored.
template <class Get>
std::optional<LONG> numberProperty(ICDDBMusicItem6_CE001* item, Get get) {
    LONG v = 0;
    if (FAILED((item->*get)(&v))) return std::nullopt;
    return v;
}

}  // namespace

// Builds one song record per track object. A variant that holds no array gives an empty list, and
// entries without the music item interface are skipped, so the result can be shorter than the
// array. The array stays the caller's; storeTracks clears it.
std::vector<std::unique_ptr<PCSongRecord>> CPCContentMgr6::recordsFromTracks(VARIANT& tracks) {
    std::vector<std::unique_ptr<PCSongRecord>> out;
    if (!(tracks.vt & VT_ARRAY) || !tracks.parray) return out;
    // These starting bounds describe an empty array, so the loop does not run if the bounds cannot
    // be read.
    LONG low = 0, high = -1;
    SafeArrayGetLBound(tracks.parray, 1, &low);
    SafeArrayGetUBound(tracks.parray, 1, &high);
    VARIANT* data = nullptr;
    // Locks the array until SafeArrayUnaccessData below. A return added between the two would
    // leave it locked, and VariantClear could then not free it.
    if (FAILED(SafeArrayAccessData(tracks.parray, reinterpret_cast<void**>(&data)))) return out;
    // The data pointer starts at the first element whatever the lower bound is: bounds 1 to 12 are
    // read as data[0] to data[11].
    for (LONG i = 0; i <= high - low; ++i) {
        const VARIANT& e = data[i];
        // Both pointer kinds share the variant's union and IDispatch derives from IUnknown, so
        // punkVal serves for either.
        IUnknown* unknown = (e.vt == VT_DISPATCH || e.vt == VT_UNKNOWN) ? e.punkVal : nullptr;
        auto item = com::ComPtr<ICDDBMusicItem6_CE001>::from(unknown);
        if (!item) continue;
        auto r = std::make_unique<PCSongRecord>();
        using I = ICDDBMusicItem6_CE001;
        r->setTitle(textProperty(item.get(), &I::get_title).c_str());
        r->setAlbum(textProperty(item.get(), &I::get_album).c_str());
        r->setArtist(textProperty(item.get(), &I::get_artist).c_str());
        r->setGenre(textProperty(item.get(), &I::get_genre).c_str());
        if (auto v = numberProperty(item.get(), &I::get_time)) r->setDurationSeconds(*v);
        r->setTrackCredits(textProperty(item.get(), &I::get_credits).c_str());
        r->setTrackNotes(textProperty(item.get(), &I::get_notes).c_str());
        const std::u16string path = textProperty(item.get(), &I::get_filePath);
        r->setFilePath(path.c_str());
        r->setFileVolume(textProperty(item.get(), &I::get_fileVolume).c_str());
        if (auto v = numberProperty(item.get(), &I::get_year)) r->setYear(*v);
        if (auto v = numberProperty(item.get(), &I::get_track)) r->setTrackNumber(*v);
        if (auto v = numberProperty(item.get(), &I::get_bitrate)) r->setBitRate(*v);
        if (auto v = numberProperty(item.get(), &I::get_samplerate)) r->setSamplingRate(*v);
        if (auto v = numberProperty(item.get(), &I::get_channels)) r->setNumberOfChannels(*v);
        if (auto v = numberProperty(item.get(), &I::get_filesize)) r->setFileSizeBytes(*v);
        if (auto v = numberProperty(item.get(), &I::get_sourcetype)) r->setSourceTypeEnum(*v);
        if (auto v = numberProperty(item.get(), &I::get_fileMediaType)) r->setFileMediaTypeEnum(*v);
        if (auto v = numberProperty(item.get(), &I::get_sampleSize)) r->setSampleSize(*v);
        // The codec is the extension's last three characters (a shorter one whole).
        std::u16string extension;
        getFileExtension(path, extension);
        if (!extension.empty()) extension.erase(0, 1);
        // An extension of ".flac" has lost its first character by now, and "flac" is cut to "lac";
        // ".wma" gives "wma" and ".ra" gives "ra".
        if (extension.size() > 3) extension = extension.substr(extension.size() - 3);
        r->setCodecType(extension.c_str());
        if (auto v = numberProperty(item.get(), &I::get_variableBitRate)) r->setVariableBitRate(*v);
        out.push_back(std::move(r));
    }
    SafeArrayUnaccessData(tracks.parray);
    return out;
}

// Uses up the tracks: the variant is cleared before anything is stored, so callers need not clear
// it after this call, even on failure. The caller must have checked database_ first.
HRESULT CPCContentMgr6::storeTracks(VARIANT& tracks, std::vector<std::int32_t>& ids) {
    auto records = recordsFromTracks(tracks);
    VariantClear(&tracks);
    // Borrowed pointers; the records own the memory and live until the function returns.
    std::vector<PCSongRecord*> list;
    for (auto& r : records)
        list.push_back(r.get());
    return database_->addSongRecords(list, ids);
}

// Sets the drive, reads its tracks, stores them and then announces them under the caller's hint
// and subhint. Once the first check is passed, each way out calls deleteCDDB, and any new return
// has to do so as well.
HRESULT CPCContentMgr6::readAudioDisc(char16_t letter, LONG hint, LONG subhint) {
    // Notes the drive on every return, failures included, because onLookupDone is given no letter
    // and takes it from currentDisc_. During the call the member still holds the previous drive.
    struct Remember {
        CPCContentMgr6* self;
        char16_t letter;
        ~Remember() { self->currentDisc_ = letter; }
    } remember{this, letter};
    if (!cdTagger_ || !database_ || !letter) return E_FAIL;
    if (FAILED(cdTagger_->setCDDriveLetter(letter))) {
        cdTagger_->deleteCDDB();
        return E_FAIL;
    }
    const std::u16string letterText(1, letter);
    VARIANT tracks;
    VariantInit(&tracks);
    if (FAILED(cdTagger_->readMultipleTrackData(&tracks))) {
        cdTagger_->deleteCDDB();
        fireContentChanged(2, 10, letterText);
        return E_FAIL;
    }
    std::vector<std::int32_t> ids;
    if (FAILED(storeTracks(tracks, ids))) {
        cdTagger_->deleteCDDB();
        return E_FAIL;
    }
    // checkCD reads the drives only while this is 1, so one stored disc turns that check off.
    discCheck_ = 0;
    fireContentChanged(hint, subhint, letterText);
    fireInterProcessSongIDs(hint, subhint, idList(ids));
    return cdTagger_->deleteCDDB();
}

// Replaces the rows of the disc last read with the looked-up ones. The new data is read first, so
// a failed read leaves the old rows in place.
void CPCContentMgr6::onLookupDone() {
    if (!cdTagger_ || !database_) return;
    const char16_t letter = currentDisc_;
    VARIANT tracks;
    VariantInit(&tracks);
    if (FAILED(cdTagger_->readMultipleMetaData(&tracks))) {
        cdTagger_->deleteCDDB();
        fireContentChanged(2, 10, std::u16string(1, letter));
        return;
    }
    const PCCondition disc = PCCondition::songsOnVolume(volumeOf(letter));
    std::vector<std::int32_t> old;
    // The old rows go before the new ones are stored, or the disc's songs would be listed twice.
    // The ids serve only to skip the deletion when there is nothing to delete.
    if (FAILED(database_->getSongIDsWhere(disc, old)) ||
        (!old.empty() && FAILED(database_->deleteSongsWhere(disc)))) {
        VariantClear(&tracks);
        return;
    }
    std::vector<std::int32_t> ids;
    if (FAILED(storeTracks(tracks, ids))) {
        cdTagger_->deleteCDDB();
        return;
    }
    discCheck_ = 0;
    fireInterProcessSongIDs(3, 10, idList(ids));
    cdTagger_->deleteCDDB();
}

HRESULT CPCContentMgr6::cdArrived(VARIANT driveLetter) {
    const HRESULT hr = readAudioDisc(firstLetter(driveLetter), 3, 10);
    return FAILED(hr) ? E_FAIL : hr;
}

HRESULT CPCContentMgr6::cdRemoved(VARIANT driveLetter) {
    const char16_t letter = firstLetter(driveLetter);
    if (!letter || !database_) return E_FAIL;
    const PCCondition disc = PCCondition::songsOnVolume(volumeOf(letter));
    // The ids are collected before the deletion, since afterwards no row is left to ask; the other
    // processes are told which songs went.
    std::vector<std::int32_t> ids;
    if (FAILED(database_->getSongIDsWhere(disc, ids))) return E_FAIL;
    if (ids.empty()) return S_OK;
    const HRESULT hr = database_->deleteSongsWhere(disc);
    if (SUCCEEDED(hr)) {
        fireContentChanged(3, 11, std::u16string(1, letter));
        fireInterProcessSongIDs(3, 11, idList(ids));
    }
    return hr;
}

// Only starts the request. On success the tagger is not closed here; registerCDDB does that once,
// after its loop over the drives.
HRESULT CPCContentMgr6::updateCDDBInfo(BSTR driveLetter) {
    const char16_t letter = firstLetter(driveLetter);
    if (!cdTagger_ || !letter) return E_FAIL;
    if (FAILED(cdTagger_->setCDDriveLetter(letter))) {
        cdTagger_->deleteCDDB();
        return E_FAIL;
    }
    const HRESULT hr = cdTagger_->requestCDDBInfo();
    return FAILED(hr) ? E_FAIL : hr;
}

HRESULT CPCContentMgr6::submitDiscInfo(VARIANT driveLetter) {
    const char16_t letter = firstLetter(driveLetter);
    if (!cdTagger_ || !database_) {
        reportError(522);
        return E_FAIL;
    }
    if (!letter || FAILED(cdTagger_->setCDDriveLetter(letter))) return E_FAIL;
    if (FAILED(cdTagger_->writeMultipleMetaData())) {
        cdTagger_->deleteCDDB();
        reportError(522);
        return E_FAIL;
    }
    // Closes the tagger after the write and reads the data anew, so what gets stored comes from
    // the tagger and not from the library's own rows.
    cdTagger_->deleteCDDB();
    VARIANT tracks;
    VariantInit(&tracks);
    if (FAILED(cdTagger_->readMultipleMetaData(&tracks))) {
        cdTagger_->deleteCDDB();
        reportError(522);
        return E_FAIL;
    }
    std::vector<std::int32_t> ids;
    const HRESULT stored = storeTracks(tracks, ids);
    if (FAILED(stored)) {
        cdTagger_->deleteCDDB();
        reportError(522);
        return stored;
    }
    discCheck_ = 0;
    fireContentChanged(3, 1, u"");
    return cdTagger_->deleteCDDB();
}

std::vector<char16_t> CPCContentMgr6::cdDrives() {
    std::vector<char16_t> out;
    for (char16_t letter = u'A'; letter <= u'Y'; ++letter) {
        // GetDriveTypeW wants a root path with its trailing backslash, such as "D:\".
        const char16_t root[] = {letter, u':', u'\\', 0};
        if (GetDriveTypeW(root) == DRIVE_CDROM) out.push_back(letter);
    }
    return out;
}

HRESULT CPCContentMgr6::registerCDDB() {
    if (!cdTagger_) return E_FAIL;
    INT value = 0;
    const HRESULT hr = cdTagger_->registerCDDB(1, &value);
    // Success alone is not enough: the drives are asked only if the answer is also 1. A drive that
    // fails does not stop the others.
    if (SUCCEEDED(hr) && value == 1) {
        for (char16_t letter : cdDrives()) {
            const char16_t text[] = {letter, 0};
            updateCDDBInfo(com::Bstr(text));
        }
    }
    const HRESULT deleted = cdTagger_->deleteCDDB();
    return FAILED(hr) ? E_FAIL : deleted;
}

HRESULT CPCContentMgr6::checkCD() {
    // Tested once, before the loop: the first disc stored resets the flag, yet the remaining
    // drives are still read.
    if (discCheck_ == 1)
        for (char16_t letter : cdDrives())
            readAudioDisc(letter, 3, 10);
    return S_OK;
}

// Gives the letters joined by commas, "D,E" for two drives, or an empty string for none. The
// variant is initialised without being cleared, so it must not hold anything that needs freeing;
// the caller frees the new string.
HRESULT CPCContentMgr6::getCDDrives(VARIANT* out) {
    if (!out) return E_POINTER;
    std::u16string text;
    for (char16_t letter : cdDrives()) {
        if (!text.empty()) text += u',';
        text += letter;
    }
    VariantInit(out);
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return S_OK;
}

HRESULT CPCContentMgr6::crawlDataCD(BSTR crawlTarget, BSTR supportedMediaFormats,
                                    LONG freshupdate) {
    if (!walker_) {
        reportError(534);
        return E_FAIL;
    }
    std::u16string formats;
    const std::u16string given(supportedMediaFormats ? supportedMediaFormats : u"",
                               supportedMediaFormats ? SysStringLen(supportedMediaFormats) : 0);
    // Anything of up to three characters counts as no list and brings in the formats from the
    // settings: ".mp3" is taken as given, "mp3" is not.
    if (given.size() > 3) {
        formats = given;
    } else {
        std::u16string audio, image;
        settings_.getSupportedAudioFormats(audio);
        settings_.getSupportedImageFormats(image);
        formats = audio;
        if (!image.empty()) formats += (formats.empty() ? u"" : u";") + image;
        formats += u";.plp";
    }
    // The result is a worker thread code, not an HRESULT, so it is compared with PCWT_OK and not
    // tested with FAILED.
    const DWORD started = startCrawl(crawlTarget, formats, freshupdate, 2, 7);
    if (started != PCWT_OK) {
        reportError(535);
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace talmo::catalog
