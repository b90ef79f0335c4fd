// PCContentMgr6_CE001: identity, construction and release, the trivial properties, the status
// callback, the error report and its string table, and the library clean-ups that construction
// runs (music-locker items, the player's items, audio-CD songs).
#include "content_manager.h"

#include <cstdio>

#include "content_strings.h"
#include "contract/portable_device_mgr.h"
#include "disc_title.h"
#include "embedded_picture.h"
#include "plug_watcher.h"
#include "win/file.h"
#include "win/text.h"

namespace talmo::catalog {

namespace {

// NoRemove keeps the shared CLSID key when the server is unregistered, while ForceRemove clears
// this class's own key before it is written again. The Apartment threading model ties an object to
// the single-threaded apartment that created it, which the posted messages and the worker
// hand-overs of this class rely on.
constexpr std::u16string_view kScript =
    uR"(HKCR
{
    QSTATCatalogKeeper.PCContentMgr6_CE001.1 = s 'PCContentMgr6_CE001 Class'
    {
        CLSID = s '{FF28F593-8EC2-40CB-962A-C82269608884}'
    }
    QSTATCatalogKeeper.PCContentMgr6_CE001 = s 'PCContentMgr6_CE001 Class'
    {
        CLSID = s '{FF28F593-8EC2-40CB-962A-C82269608884}'
        CurVer = s 'QSTATCatalogKeeper.PCContentMgr6_CE001.1'
    }
    NoRemove CLSID
    {
        ForceRemove {FF28F593-8EC2-40CB-962A-C82269608884} = s 'PCContentMgr6_CE001 Class'
        {
            ProgID = s 'QSTATCatalogKeeper.PCContentMgr6_CE001.1'
            VersionIndependentProgID = s 'QSTATCatalogKeeper.PCContentMgr6_CE001'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{57701C10-CD2E-4FE4-A481-C7B4D7ADE9E4}'
        }
    }
})";

// Compared with the primary language alone, so the sublanguage does not matter: locale 0x0412
// reduces to 0x12.
constexpr LANGID kKorean = 0x12;
constexpr unsigned kKeptPictures = 8;

// The column text must already end in its operator, since only the decimal value is appended:
// u"Songs.SourceTypeEnum=" with 4 gives "Songs.SourceTypeEnum=4". The text goes into the condition
// as it stands, without quoting or checking, so pass literals only.
std::u16string sourceCondition(const char16_t* column, long value) {
    char number[16];
    std::snprintf(number, sizeof number, "%ld", value);
    std::u16string out(column);
    for (const char* p = number; *p; ++p)
        out += static_cast<char16_t>(*p);
    return out;
}

}  // namespace

const std::u16string_view CPCContentMgr6::registryScript = kScript;

// The database comes first because the clean-ups below work on it. A database, tag server or
// tracker that cannot be had fails the construction; a failed clean-up does not, as those results
// are ignored.
HRESULT CPCContentMgr6::FinalConstruct() {
    auto database = std::make_shared<PCDatabaseUtils>(this);
    bool builtNew = false;
    if (FAILED(database->openDatabase(&builtNew))) return E_FAIL;
    database_ = std::move(database);
    // A library that was just built has no content yet, so clients asking get_needLocalDiskCrawl
    // are told to start a crawl.
    if (builtNew) {
        needLocalDiskCrawl_ = 1;
        databaseCreated_ = true;
    }
    // Items of the previous run that only live while it runs.
    cleanLockboxCom();
    // Called here for its row deletion: player rows left from the last run go, and the drive text
    // it clears is still empty at this point.
    portableRemoved();
    database_->deleteSongsWhere(sourceCondition(u"Songs.SourceTypeEnum=", 3));
    walker_ = std::make_shared<PCLocalDiskCrawler>(this);

    // The pointer is tested besides the HRESULT, so a creation that reports success but delivers
    // no object also fails.
    if (FAILED(CoCreateInstance(CLSID_DiscTitleTagger6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IDiscTitleTagger6_CE001, cdTagger_.putVoid())) ||
        !cdTagger_)
        return E_FAIL;
    cdSink_ = com::DispatchSink::create(DIID__IDiscTitleTaggerEvents6_CE001);
    // The handler holds a plain pointer to this object and no reference, so the sink must be
    // unadvised before the object goes; FinalRelease does that.
    cdSink_->on(1, [this](com::DispatchArgs&) {  // onCDDBInfoDone
        onLookupDone();
        return S_OK;
    });
    // Advised only once its handler is set, so no event can arrive while the sink has nothing to
    // run.
    cdSink_->advise(cdTagger_.get());

    if (FAILED(CoCreateInstance(CLSID_PCPlugWatcher6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IPCPlugWatcher6_CE001, tracker_.putVoid())) ||
        !tracker_)
        return E_FAIL;
    trackerSink_ = com::DispatchSink::create(DIID__IPCPlugWatcherEvents6_CE001);
    trackerSink_->on(DISPID_OnConnect, [this](com::DispatchArgs& a) {
        // An event without arguments counts as a connect with an empty drive text.
        onConnect(a.count() > 0 ? a.toString(0) : std::u16string());
        return S_OK;
    });
    trackerSink_->on(DISPID_OnDisconnect, [this](com::DispatchArgs&) {
        onDisconnect();
        return S_OK;
    });
    trackerSink_->advise(tracker_.get());
    postConnectOfAttachedPlayer();

    // The folder the library follows is watched from the start (changeMoniterFolder switches it).
    std::u16string folder;
    // No monitored folder is a normal state: the monitor stays off and construction still
    // succeeds.
    if (PCPreferencePaths().getMonitorFolder(folder) && !folder.empty()) {
        monitoredFolder_ = folder;
        startMonitor(folder);
    }
    return S_OK;
}

// The order matters: stop requests go out first, then the threads are ended, then the database is
// closed, and the event sources are let go last. Closing the database earlier would take it from
// workers still using it.
void CPCContentMgr6::FinalRelease() {
    // Work still running is asked to stop first; whatever it holds stays alive until it ends.
    if (walker_) walker_->setStopped(true);
    if (database_) database_->requestCancel();
    if (deviceManager_) deviceManager_->cancelCurrentOperation();
    stopRunningCrawl();
    stopMonitor();
    // A departure still under way ends before the window its end is posted to goes.
    if (departure_.joinable()) departure_.join();
    destroyAttachWindow();
    // The session and deletion workers end before what they use goes.
    connectionWorker_.reset();
    portableWorker_.reset();
    deletionWorker_.reset();
    if (database_) {
        database_->closeDatabase();
        database_.reset();
    }
    // Each sink is unadvised before its source is released, because the handlers use this object
    // and its members.
    if (trackerSink_) {
        trackerSink_->unadvise();
        trackerSink_ = nullptr;
    }
    if (cdSink_) {
        cdSink_->unadvise();
        cdSink_ = nullptr;
    }
    if (deviceSink_) {
        deviceSink_->unadvise();
        deviceSink_ = nullptr;
    }
    walker_.reset();
    setDeviceManager(nullptr);
    tracker_ = nullptr;
    cdTagger_ = nullptr;
}

// Without a database the answer is S_OK with a null BSTR, so a caller must check the string as
// well as the result. The caller frees it.
HRESULT CPCContentMgr6::get_MusicDBFullPath(BSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (database_) {
        std::u16string path;
        database_->getMusicDBFullPath(path);
        *out = SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
    }
    return S_OK;
}

HRESULT CPCContentMgr6::get_CommMgrCtrl(IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    return S_OK;
}

HRESULT CPCContentMgr6::put_CommMgrCtrl(IDispatch*) {
    return S_OK;
}

HRESULT CPCContentMgr6::get_CommMgrSessionID(LONG* out) {
    if (!out) return E_POINTER;
    *out = sessionId_;
    return S_OK;
}

// The value is accepted and dropped; get_CommMgrSessionID goes on answering sessionId_.
HRESULT CPCContentMgr6::put_CommMgrSessionID(LONG) {
    return S_OK;
}

HRESULT CPCContentMgr6::get_needLocalDiskCrawl(LONG* out) {
    if (!out) return E_POINTER;
    *out = needLocalDiskCrawl_;
    return S_OK;
}

HRESULT CPCContentMgr6::put_needLocalDiskCrawl(LONG value) {
    needLocalDiskCrawl_ = value;
    return S_OK;
}

void CPCContentMgr6::onDatabaseStatus(LONG phase, std::u16string_view text, LONG percent) {
    reportStatus(phase, text, percent);
}

void CPCContentMgr6::reportStatus(LONG phase, std::u16string_view path, LONG percent) {
    lastCrawlPath_.assign(path);
    events.fire(DISPID_localDiskCrawlStatus, phase, com::Bstr(path), percent);
}

// The id becomes the low word of the code: 521 is 0x209, so the answer is 0x80040209. Ids must
// stay below 0x10000, or they would spill into the facility bits.
HRESULT CPCContentMgr6::reportError(UINT id) {
    const bool korean = PRIMARYLANGID(LANGIDFROMLCID(GetThreadLocale())) == kKorean;
    const std::u16string text = contentManagerString(id, korean);
    com::setErrorInfo(static_cast<HRESULT>(0x80040000u + id), text, IID_IPCContentMgr6_CE001,
                      progId);
    return static_cast<HRESULT>(0x80040000u + id);
}

HRESULT CPCContentMgr6::portableRemoved() {
    const HRESULT playlists = forgetPlayerRows();
    connectedDrive_.clear();
    return playlists;
}

// Unlike cleanLockboxCom, this goes on after a failure: songs, slideshows and images are deleted
// even if the playlists were not, and only the playlists' result is answered. No database counts
// as nothing to forget.
HRESULT CPCContentMgr6::forgetPlayerRows() {
    if (!database_) return S_OK;
    const HRESULT playlists =
        database_->deletePlaylistsWhere(sourceCondition(u"Playlists.PlaylistSourceTypeEnum=", 4));
    database_->deleteSongsWhere(sourceCondition(u"Songs.SourceTypeEnum=", 4));
    database_->deleteSlideShowsWhere(sourceCondition(u"SlideShows.SlideShowSourceTypeEnum=", 4));
    database_->deleteImagesWhere(sourceCondition(u"Images.SourceTypeEnum=", 4));
    return playlists;
}

// The music-locker service has no client in this system: importing always fails, clearing works
// on the library alone.
HRESULT CPCContentMgr6::lockboxComInit() {
    // Called for the error information it sets; its own code is dropped in favour of plain E_FAIL.
    reportError(521);
    return E_FAIL;
}

// Stops at the first failed deletion, so clients hear of the change only when both playlists and
// songs were cleared.
HRESULT CPCContentMgr6::cleanLockboxCom() {
    if (!database_) return E_FAIL;
    HRESULT hr =
        database_->deletePlaylistsWhere(sourceCondition(u"Playlists.PlaylistSourceTypeEnum=", 5));
    if (FAILED(hr)) return hr;
    hr = database_->deleteSongsWhere(sourceCondition(u"Songs.SourceTypeEnum=", 5));
    if (FAILED(hr)) return hr;
    fireContentChanged(7, 16, u"");
    return hr;
}

HRESULT CPCContentMgr6::getLockboxSongPathFromSongID(LONG songID, VARIANT* path) {
    if (!path) return E_POINTER;
    // VariantInit overwrites without freeing, so the caller must not pass a VARIANT that still
    // owns a value.
    VariantInit(path);
    path->vt = VT_BSTR;
    path->bstrVal = nullptr;
    if (database_) {
        std::u16string external;
        database_->getStrFieldFromPK(u"Songs", u"ExternalSongID", external, u"SongID", songID);
    }
    return E_FAIL;
}

// The picture goes to a new file of the user's private cache folder, never to a fixed shared
// path; only the newest few such files are kept.
HRESULT CPCContentMgr6::getMp3PicPath(BSTR filePath, BSTR* picPath) {
    if (!picPath) return E_POINTER;
    EmbeddedPicture picture;
    // Taken by the length prefix, so embedded nulls survive; a null BSTR becomes an empty path.
    const std::u16string path(filePath ? filePath : u"", filePath ? SysStringLen(filePath) : 0);
    switch (readEmbeddedPicture(path, picture)) {
        case PictureRead::failed:
            return E_FAIL;
        case PictureRead::noTag:
            // As a positive HRESULT, 3 passes SUCCEEDED although picPath was not written; callers
            // need to compare with S_OK.
            return static_cast<HRESULT>(3);
        case PictureRead::read:
            break;
    }
    std::u16string written;
    // A tag without a picture writes no file and still answers S_OK, with an empty string as the
    // path.
    if (picture.found)
        written = fs::writeCacheFile("cover-", picture.extension, picture.data.data(),
                                     picture.data.size(), kKeptPictures);
    *picPath = SysAllocStringLen(written.data(), static_cast<UINT>(written.size()));
    return S_OK;
}

// The hint pair tells clients what changed; the music-locker clean-up, for one, sends 7 and 16
// with empty data.
void CPCContentMgr6::fireContentChanged(LONG hint, LONG subhint, std::u16string_view data) {
    events.fire(DISPID_contentChanged, hint, subhint, com::Bstr(data));
}

void CPCContentMgr6::fireInterProcessSongIDs(LONG hint, LONG subhint, std::u16string_view ids) {
    events.fire(DISPID_interProcessSongIDs, hint, subhint, com::Bstr(ids));
}

}  // namespace talmo::catalog

TALMO_COM_MODULE(talmo::com::classEntry<talmo::catalog::CPCContentMgr6>())
