// PCContentMgr6_CE001: the add-file routine and the local crawl (start, stops, commit, purge of
// songs whose files are gone).
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "common/tag_server.h"
#include "content_manager.h"
#include "music_item.h"
#include "read_ahead_pool.h"
#include "text_cleanup.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/path.h"
#include "win/text.h"

namespace talmo::catalog {

namespace {

// A number from a numeric VARIANT; nothing for any other type.
std::optional<std::int32_t> numberOf(const VARIANT& v) {
    switch (v.vt) {
        case VT_I1:
            return v.cVal;
        case VT_UI1:
            return v.bVal;
        case VT_I2:
            return v.iVal;
        case VT_UI2:
            return v.uiVal;
        case VT_I4:
        case VT_INT:
            return v.lVal;
        case VT_UI4:
        case VT_UINT:
            return static_cast<std::int32_t>(v.ulVal);
        case VT_I8:
            return static_cast<std::int32_t>(v.llVal);
        case VT_UI8:
            return static_cast<std::int32_t>(v.ullVal);
        case VT_R4:
            return static_cast<std::int32_t>(v.fltVal);
        case VT_R8:
            return static_cast<std::int32_t>(v.dblVal);
        default:
            return std::nullopt;
    }
}

// A text from a VT_BSTR; nothing for any other type.
std::optional<std::u16string> textOf(const VARIANT& v) {
    if (v.vt != VT_BSTR) return std::nullopt;
    return std::u16string(v.bstrVal ? v.bstrVal : u"", v.bstrVal ? SysStringLen(v.bstrVal) : 0);
}

// The array elements of an item, or an empty span.
struct ItemAccess {
    explicit ItemAccess(VARIANT& item) {
        if (!(item.vt & VT_ARRAY) || (item.vt & VT_BYREF) || !item.parray) return;
        array_ = item.parray;
        LONG low = 0, high = -1;
        SafeArrayGetLBound(array_, 1, &low);
        SafeArrayGetUBound(array_, 1, &high);
        void* data = nullptr;
        if ((item.vt & VT_TYPEMASK) != VT_VARIANT || FAILED(SafeArrayAccessData(array_, &data))) {
            array_ = nullptr;
            return;
        }
        elements_ = static_cast<VARIANT*>(data);
        count_ = high >= low ? static_cast<std::size_t>(high - low + 1) : 0;
    }
    ~ItemAccess() {
        if (array_) SafeArrayUnaccessData(array_);
    }
    const VARIANT* at(std::size_t position) const {
        return position < count_ ? &elements_[position] : nullptr;
    }

  private:
    SAFEARRAY* array_ = nullptr;
    VARIANT* elements_ = nullptr;
    std::size_t count_ = 0;
};

template <class Record>
void setNumber(Record& r, void (Record::*set)(std::int32_t), const ItemAccess& item, int position) {
    if (const VARIANT* v = item.at(position))
        if (auto n = numberOf(*v)) (r.*set)(*n);
}

template <class Record>
void setText(Record& r, void (Record::*set)(const char16_t*), const ItemAccess& item,
             int position) {
    if (const VARIANT* v = item.at(position))
        if (auto t = textOf(*v)) (r.*set)(t->c_str());
}

std::u16string driveRoot(std::u16string_view path) {
    const std::size_t slash = path.find(u'\\');
    return std::u16string(
        path.substr(0, slash == std::u16string_view::npos ? path.size() : slash + 1));
}

// Source and media type by the kind of drive (a UNC path is a network one).
std::pair<std::int32_t, std::int32_t> sourceAndMedia(std::u16string_view path) {
    if (path.starts_with(u"\\\\")) return {6, 1};
    switch (GetDriveTypeW(driveRoot(path).c_str())) {
        case DRIVE_REMOTE:
            return {6, 1};
        case DRIVE_CDROM:
            return {2, 8};
        default:
            return {1, 1};
    }
}

std::u16string codecOf(const std::u16string& extension) {
    const std::size_t dot = extension.rfind(u'.');
    return dot == std::u16string::npos ? std::u16string() : extension.substr(dot + 1);
}

}  // namespace

std::u16string CPCContentMgr6::connectedDrive() {
    std::lock_guard lock(stateMutex_);
    return connectedDrive_;
}

namespace {

// A file whose tags are read: what the add-file routine decided before the reading, and the
// record the reading gave (none when the reader failed or answered with nothing).
struct TagRead {
    std::size_t index = 0;  // in the routine's path list
    std::u16string path;
    std::u16string codec;
    bool picture = false;
    std::size_t server = 0;  // the extension's entry
    std::unique_ptr<PCSongRecord> song;
    std::unique_ptr<PCImageRecord> image;
};

// Reads one file's tags into its record; runs on any of the tag readers.
void readTags(TagRead& read, IMetaDataRW6_CE001* server) {
    VARIANT item;
    VariantInit(&item);
    std::u16string pathText = read.path;
    const HRESULT hr = server->readMetaData(pathText.data(), &item);
    // A reader that answers success with nothing gives no record.
    if (FAILED(hr) || item.vt == VT_EMPTY) {
        VariantClear(&item);
        return;
    }
    if (read.picture) {
        auto r = std::make_unique<PCImageRecord>();
        {
            ItemAccess a(item);
            setNumber(*r, &PCImageRecord::setFileSizeBytes, a, 0);
            setText(*r, &PCImageRecord::setFileVolume, a, 3);
            setText(*r, &PCImageRecord::setArtist, a, 4);
            setText(*r, &PCImageRecord::setTitle, a, 7);
            setText(*r, &PCImageRecord::setComments, a, 8);
            r->setFilePath(read.path.c_str());
            r->setCodecType(read.codec.c_str());
            setText(*r, &PCImageRecord::setEquipMake, a, 6);
            setText(*r, &PCImageRecord::setEquipModel, a, 16);
            setText(*r, &PCImageRecord::setRelatedAudio, a, 13);
            setText(*r, &PCImageRecord::setDateCreated, a, 5);
            setText(*r, &PCImageRecord::setXResolution, a, 9);
            setText(*r, &PCImageRecord::setYResolution, a, 10);
            setText(*r, &PCImageRecord::setFolderName, a, 15);
        }
        read.image = std::move(r);
    } else {
        cleanMusicItemTexts(&item);
        auto r = std::make_unique<PCSongRecord>();
        {
            ItemAccess a(item);
            setNumber(*r, &PCSongRecord::setBitRate, a, 0);
            setNumber(*r, &PCSongRecord::setSamplingRate, a, 1);
            setNumber(*r, &PCSongRecord::setNumberOfChannels, a, 2);
            setNumber(*r, &PCSongRecord::setDurationSeconds, a, 3);
            setNumber(*r, &PCSongRecord::setFileSizeBytes, a, 4);
            setText(*r, &PCSongRecord::setFileVolume, a, 5);
            setText(*r, &PCSongRecord::setArtist, a, 6);
            setText(*r, &PCSongRecord::setAlbum, a, 7);
            setText(*r, &PCSongRecord::setGenre, a, 8);
            setText(*r, &PCSongRecord::setTitle, a, 9);
            setNumber(*r, &PCSongRecord::setYear, a, 10);
            setText(*r, &PCSongRecord::setComments, a, 11);
            setText(*r, &PCSongRecord::setTrackCredits, a, 12);
            setText(*r, &PCSongRecord::setTrackNotes, a, 13);
            r->setFilePath(read.path.c_str());
            r->setCodecType(read.codec.c_str());
            setNumber(*r, &PCSongRecord::setVariableBitRate, a, 16);
            setNumber(*r, &PCSongRecord::setSampleSize, a, 17);
            setText(*r, &PCSongRecord::setDRM, a, 18);
            setNumber(*r, &PCSongRecord::setTrackNumber, a, 19);
            setNumber(*r, &PCSongRecord::setContentSourceFlag, a, 20);
        }
        read.song = std::move(r);
    }
    VariantClear(&item);
}

}  // namespace

HRESULT CPCContentMgr6::addFilesToLibrary(std::vector<std::u16string>& paths) {
    const std::size_t n = paths.size();
    if (n == 0) return S_OK;
    reportStatus(2, u"", 0);
    CoInitialize(nullptr);
    PCRegistryUtils settings;
    std::u16string supported;
    settings.getSupportedFormats(supported);
    const float step = static_cast<float>((1.0 / static_cast<double>(n)) * 100.0);
    const std::u16string player = connectedDrive();
    std::vector<std::unique_ptr<PCImageRecord>> images;
    // The tags are read on a pool of threads, each with tag servers of its own; this thread
    // takes the records in the list's order and reports each file as before.
    const std::size_t readers = ReadAheadPool::defaultThreads();
    struct Server {
        bool picture = false;
        std::vector<com::ComPtr<IMetaDataRW6_CE001>> servers;  // one per reader, or none
    };
    std::vector<Server> servers;
    std::map<std::u16string, std::size_t> serverOf;  // by extension
    // The kind of a drive is asked once per run: asking costs a look at the mount table.
    std::map<std::u16string, std::pair<std::int32_t, std::int32_t>> driveKinds;
    auto kindOf = [&](const std::u16string& path) {
        if (path.starts_with(u"\\\\")) return sourceAndMedia(path);
        std::u16string root = driveRoot(path);
        for (char16_t& c : root)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        auto found = driveKinds.find(root);
        if (found == driveKinds.end()) found = driveKinds.emplace(root, sourceAndMedia(path)).first;
        return found->second;
    };

    // What happens to each path, decided in the list's order (renames included) before any tag
    // is read: no report, a report alone, or a read.
    enum class Step { skip, report, read };
    std::vector<Step> steps;
    std::vector<std::size_t> readOf;  // the read of each path that has one
    std::vector<TagRead> reads;
    steps.reserve(n);
    readOf.assign(n, 0);
    for (std::size_t i = 0; i < n && !crawlCancelled_; ++i) {
        std::u16string& path = paths[i];
        if (!player.empty() && !path.empty() && player[0] == path[0]) {
            steps.push_back(Step::skip);
            continue;
        }
        std::u16string extension;
        getFileExtension(path, extension);
        // The kind and the servers of an extension are looked up once per run.
        auto known = serverOf.find(extension);
        if (known == serverOf.end()) {
            Server entry;
            std::u16string kind;
            entry.picture = settings.getMetaDataRWType(path, kind) && kind == u"Image";
            for (std::size_t r = 0; r < readers; ++r) {
                com::ComPtr<IMetaDataRW6_CE001> server;
                if (FAILED(createTagServer(settings, path, server.putVoid()))) {
                    entry.servers.clear();
                    break;
                }
                entry.servers.push_back(std::move(server));
            }
            servers.push_back(std::move(entry));
            known = serverOf.emplace(extension, servers.size() - 1).first;
        }
        const Server& server = servers[known->second];
        if (extension.empty() || supported.find(extension) == std::u16string::npos) {
            steps.push_back(Step::report);
            continue;
        }
        if (!server.picture) {
            const std::size_t slash = path.rfind(u'\\');
            if (slash != std::u16string::npos && slash + 1 < path.size() &&
                path[slash + 1] == u' ') {
                std::u16string renamed;
                if (!removeLeadingBlanks(path, renamed) || renamed.empty()) {
                    steps.push_back(Step::skip);
                    continue;
                }
                path = renamed;
            }
        }
        if (server.servers.empty()) {
            steps.push_back(Step::report);
            continue;
        }
        TagRead read;
        read.index = i;
        read.path = path;
        read.codec = codecOf(extension);
        read.picture = server.picture;
        read.server = known->second;
        readOf[i] = reads.size();
        reads.push_back(std::move(read));
        steps.push_back(Step::read);
    }

    // Each song is stored as soon as it and every file before it are read, while the readers
    // go on; the storing's reports still follow the reading's.
    std::optional<PCDatabaseUtils::MediaAdd> store;
    if (database_) store.emplace(*database_, reads.size());
    {
        // Many files ahead of the one being taken per reader: the readers keep reading while
        // this thread stores, or waits for a processor on a busy machine.
        ReadAheadPool pool(reads.size(), readers, readers * 32,
                           [&](std::size_t job, std::size_t slot) {
                               TagRead& read = reads[job];
                               readTags(read, servers[read.server].servers[slot].get());
                           });
        for (std::size_t i = 0; i < steps.size() && !crawlCancelled_; ++i) {
            if (steps[i] == Step::skip) continue;
            const std::u16string& path = paths[i];
            if (steps[i] == Step::read) {
                // The library is not held while this thread waits for the readers. Reading on
                // this thread (one reader), a file's tags take little longer than storing them:
                // the store's own bound ends its transactions.
                if (pool.threads() == 0) {
                    pool.take(readOf[i]);
                } else if (!pool.takeWithin(readOf[i], std::chrono::milliseconds(5))) {
                    if (store) store->pause();
                    pool.take(readOf[i]);
                }
                TagRead& read = reads[readOf[i]];
                const auto [source, media] = kindOf(path);
                std::u16string title;
                if (read.image) {
                    read.image->setSourceTypeEnum(source);
                    read.image->setFileMediaTypeEnum(media);
                    if (read.image->getTitle().empty()) {
                        getFileTitle(path, title);
                        read.image->setTitle(title.c_str());
                    }
                    images.push_back(std::move(read.image));
                } else if (read.song) {
                    read.song->setSourceTypeEnum(source);
                    read.song->setFileMediaTypeEnum(media);
                    if (read.song->getTitle().empty()) {
                        getFileTitle(path, title);
                        read.song->setTitle(title.c_str());
                    }
                    if (store) store->addSong(*read.song);
                    read.song.reset();
                }
            }
            reportStatus(2, path, static_cast<LONG>(static_cast<float>(i) * step));
        }
    }
    servers.clear();
    reportStatus(2, u"", 100);
    if (store) {
        std::vector<PCImageRecord*> imageList;
        for (auto& r : images)
            imageList.push_back(r.get());
        std::vector<std::int32_t> keys;
        store->finish(imageList, keys);
        store.reset();
    }
    CoUninitialize();
    return S_OK;
}

void CPCContentMgr6::stopRunningCrawl() {
    if (!crawlWorker_) return;
    crawlCancelled_ = true;
    if (walker_) walker_->setStopped(true);
    // Every loop of the walk and the commit looks at the flags: the run ends promptly.
    crawlWorker_->wait(INFINITE);
}

DWORD CPCContentMgr6::startCrawl(BSTR crawlTarget, const std::u16string& formats, LONG freshupdate,
                                 long sourceType, long mediaType) {
    // One crawl at a time: a running one ends first, as a stop would end it.
    if (crawlWorker_ && crawlWorker_->wait(0) == PCWT_TIMEOUT) {
        stopRunningCrawl();
        walker_->clearFoundFiles();
        // A worker that already committed is only returning: its end was reported once.
        if (!crawlEndReported_.exchange(true)) events.fire(DISPID_localDiskCrawlDone);
    }
    walker_->setStopped(false);
    walkCut_ = false;
    freshUpdate_ = freshupdate;
    walker_->setSourceType(sourceType);
    walker_->setMediaType(mediaType);
    walker_->setExtensions(formats);
    walker_->setTargets(crawlTarget ? std::u16string_view(crawlTarget, SysStringLen(crawlTarget))
                                    : std::u16string_view());
    if (!crawlWorker_) crawlWorker_ = std::make_unique<PCWorkerThread>();
    crawlCancelled_ = false;
    crawlEndReported_ = false;
    return crawlWorker_->create(&PCFileSystemCrawler::crawlRun, walker_.get(), FALSE);
}

HRESULT CPCContentMgr6::crawlLocalDrive(BSTR crawlTarget, BSTR supportedMediaFormats,
                                        LONG freshupdate) {
    std::lock_guard lock(crawlStartMutex_);
    if (!walker_) {
        reportError(512);
        return E_FAIL;
    }
    std::u16string formats;
    const std::u16string given(supportedMediaFormats ? supportedMediaFormats : u"",
                               supportedMediaFormats ? SysStringLen(supportedMediaFormats) : 0);
    if (given.size() > 3) {
        formats = given;
    } else {
        settings_.getSupportedFormats(formats);
        formats += u";.qsl";
    }
    // Marked running before the worker starts: a short crawl may end (and clear the mark)
    // before the start returns. A crawl that did not start does not stay reported as running.
    localCrawl_ = 1;
    const DWORD started = startCrawl(crawlTarget, formats, freshupdate, 1, 0);
    if (started != PCWT_OK) {
        // No crawl runs, so no end will be reported: the caller must hear of it now.
        localCrawl_ = 0;
        crawlEndReported_ = true;
        reportError(513);
        return E_FAIL;
    }
    const DWORD normal = 40;
    crawlWorker_->setPriority(&normal);
    return S_OK;
}

HRESULT CPCContentMgr6::stopCrawlLocalDrive() {
    std::lock_guard lock(crawlStartMutex_);
    crawlCancelled_ = true;
    if (walker_) {
        walker_->setStopped(true);
        walker_->clearFoundFiles();
    }
    localCrawl_ = 0;
    crawlEndReported_ = true;
    events.fire(DISPID_localDiskCrawlDone);
    return S_OK;
}

HRESULT CPCContentMgr6::stopLocalCrawlThread() {
    if (!walker_) return S_OK;
    // The commit still runs on what was found, but never purges on the strength of a cut walk.
    walkCut_ = true;
    walker_->setStopped(true);
    walker_->clearFoundFiles();
    localCrawl_ = 0;
    crawlEndReported_ = true;
    events.fire(DISPID_localDiskCrawlDone);
    return S_OK;
}

HRESULT CPCContentMgr6::getPCCrawlStatus(LONG* status) {
    if (!status) return E_POINTER;
    *status = localCrawl_;
    return S_OK;
}

void CPCContentMgr6::crawlFinished() {
    commitCrawl();
}

void CPCContentMgr6::commitCrawl() {
    if (crawlCancelled_ || !walker_) return;
    std::vector<std::u16string> files = walker_->takeFoundFiles();
    walker_->setStopped(true);
    if (freshUpdate_ != 1 && database_) {
        std::vector<std::u16string> fresh;
        const std::size_t n = files.size();
        const float step = n ? static_cast<float>((1.0 / static_cast<double>(n)) * 100.0) : 0.0f;
        for (std::size_t i = 0; i < n && !crawlCancelled_; ++i) {
            const std::u16string& path = files[i];
            const std::int32_t known =
                database_->getCountFromStrField(u"SlideShows", u"SlideShowFilePath", path) +
                database_->getCountFromStrField(u"Playlists", u"ExternalLocation", path) +
                database_->getCountFromStrField(u"Songs", u"FilePath", path);
            if (known == 0) fresh.push_back(path);
            reportStatus(1, path, static_cast<LONG>(static_cast<float>(i) * step));
        }
        std::vector<std::u16string> targets;
        walker_->getTargets(targets);
        if (targets.empty() && !walkCut_ && !crawlCancelled_) removeMissingLocalSongs(files);
        files = std::move(fresh);
        freshUpdate_ = 0;
    }
    if (crawlCancelled_) return;
    addFilesToLibrary(files);
    importPlaylistFiles(files);
    importSlideShowFiles(files);
    databaseCreated_ = false;
    walker_->clearFoundFiles();
    localCrawl_ = 0;
    crawlEndReported_ = true;
    events.fire(DISPID_localDiskCrawlDone);
}

HRESULT CPCContentMgr6::removeMissingLocalSongs(const std::vector<std::u16string>& found) {
    if (!database_) return E_FAIL;
    std::vector<std::int32_t> ids;
    if (FAILED(database_->getSongIDsWhere(PCCondition::songsOfSource(1), ids))) return E_FAIL;
    std::vector<StoredSong> songs;
    for (std::int32_t id : ids) {
        std::u16string path;
        if (SUCCEEDED(database_->getStrFieldFromPK(u"Songs", u"FilePath", path, u"SongID", id)))
            songs.push_back({id, path});
    }
    const std::vector<std::int32_t> gone = songsToPurge(
        songs, found, walker_ ? walker_->getExcludedRoots() : std::vector<std::u16string>());
    if (gone.empty()) return S_OK;
    HRESULT hr = database_->beginTransaction();
    if (FAILED(hr)) return hr;
    for (std::int32_t id : gone) {
        hr = database_->deleteSong(id);
        if (FAILED(hr)) {
            database_->rollbackTransaction();
            return hr;
        }
    }
    hr = database_->commitTransaction();
    if (SUCCEEDED(hr)) fireContentChanged(7, 7, u"");
    return hr;
}

// Filled by the playlists issue (M3U files met by a crawl).
// Filled by the slideshow issue (slideshow rows for ".qsl" files).
}  // namespace talmo::catalog
