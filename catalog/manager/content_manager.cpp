// PCContentMgr6_CE001: identity, construction and release, the trivial properties, the status
// callback, the error report and its string table, and the library clean-ups that construction
// runs (music-locker items, the player's items, audio-CD songs).
#include "content_manager.h"

#include <cstdio>

#include "contract/portable_device_mgr.h"
#include "disc_title.h"
#include "embedded_picture.h"
#include "plug_watcher.h"
#include "win/file.h"
#include "win/text.h"

namespace talmo::catalog {

namespace {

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

// The server's string table in English and Korean; other languages read the English texts.
struct TableString {
    UINT id;
    const char16_t* english;
    const char16_t* korean;
};
constexpr const char16_t* kComputerSearch =
    u"I had a problem while searching for your computer's music. See Help, 'Error Messages': 19,2.";
constexpr const char16_t* kComputerSearchKo =
    u"컴퓨터의 음악을 찾는 중에 문제가 생겼습니다. 도움말의 '오류 메시지' 19,2를 보십시오.";
constexpr const char16_t* kPortableSearch =
    u"I had a problem while searching for your portable's music. See Help, 'Error Messages': 19,2.";
constexpr const char16_t* kPortableSearchKo =
    u"플레이어의 음악을 찾는 중에 문제가 생겼습니다. 도움말의 '오류 메시지' 19,2를 보십시오.";
constexpr TableString kStrings[] = {
    {512, kComputerSearch, kComputerSearchKo},
    {513, kComputerSearch, kComputerSearchKo},
    {514,
     u"Some of your computer's media files may have been skipped. See Help, 'Error Messages': 19.",
     u"컴퓨터의 일부 미디어 파일을 건너뛰었을 수 있습니다. 도움말의 '오류 메시지' 19를 보십시오."},
    {515,
     u"Some of your portable's media files may have been skipped. See Help, 'Error Messages': 19.",
     u"플레이어의 일부 미디어 파일을 건너뛰었을 수 있습니다. 도움말의 '오류 메시지' 19를 "
     u"보십시오."},
    {516, kPortableSearch, kPortableSearchKo},
    {517, kPortableSearch, kPortableSearchKo},
    {518, u"I couldn't find that file. See Help, 'Error Messages': 1,2.",
     u"파일을 찾을 수 없습니다. 도움말의 '오류 메시지' 1,2를 보십시오."},
    {519, u"I couldn't add that file. Try again.",
     u"파일을 추가할 수 없습니다. 다시 시도하십시오."},
    {520, u"I couldn't delete that. Try again.", u"삭제할 수 없습니다. 다시 시도하십시오."},
    {521,
     u"I couldn't connect to your music locker. The service may not be available at this time. "
     u"Try again later.",
     u"음악 보관함 서비스에 연결할 수 없습니다. 지금은 서비스를 사용할 수 없을 수 있습니다. 나중에 "
     u"다시 시도하십시오."},
    {522, u"Make sure an audio CD is in your drive and not in use, then try again.",
     u"드라이브에 오디오 CD가 있고 사용 중이 아닌지 확인한 다음 다시 시도하십시오."},
    {523, u"Re-enter the e-mail address and password in the music locker options, then try again.",
     u"음악 보관함 옵션에서 전자 메일 주소와 암호를 다시 입력한 다음 다시 시도하십시오."},
    {524,
     u"Check that the e-mail address and password in the music locker options are correct, then "
     u"try again.",
     u"음악 보관함 옵션의 전자 메일 주소와 암호가 올바른지 확인한 다음 다시 시도하십시오."},
    {525, u"Please check your internet connection and try again.",
     u"인터넷 연결을 확인한 다음 다시 시도하십시오."},
    {526, u"The music locker server is not available. Try again later.",
     u"음악 보관함 서버를 사용할 수 없습니다. 나중에 다시 시도하십시오."},
    {527, u"CDDB information not available for this CD.",
     u"이 CD의 CDDB 정보를 사용할 수 없습니다."},
    {528, u"I couldn't show the CDDB information. Try again.",
     u"CDDB 정보를 표시할 수 없습니다. 다시 시도하십시오."},
    {529, u"I couldn't send your information to the CDDB server. Try again.",
     u"CDDB 서버에 정보를 보낼 수 없습니다. 다시 시도하십시오."},
    {530, u"I could not connect to the CDDB database. Try again later.",
     u"CDDB 데이터베이스에 연결할 수 없습니다. 나중에 다시 시도하십시오."},
    {531, u"A server I need is not available. Try again later.",
     u"필요한 서버를 사용할 수 없습니다. 나중에 다시 시도하십시오."},
    {532, u"One or more of the selected media files are read-only and can't be deleted.",
     u"선택한 미디어 파일 중 하나 이상이 읽기 전용이어서 삭제할 수 없습니다."},
    {533, u"I couldn't remove the playlist from the portable.",
     u"플레이어에서 재생 목록을 제거할 수 없습니다."},
    {534, kComputerSearch, kComputerSearchKo},
    {535, kComputerSearch, kComputerSearchKo},
};

constexpr LANGID kKorean = 0x12;
constexpr unsigned kKeptPictures = 8;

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

HRESULT CPCContentMgr6::FinalConstruct() {
    auto database = std::make_shared<PCDatabaseUtils>(this);
    bool builtNew = false;
    if (FAILED(database->openDatabase(&builtNew))) return E_FAIL;
    database_ = std::move(database);
    if (builtNew) {
        needLocalDiskCrawl_ = 1;
        databaseCreated_ = true;
    }
    // Items of the previous run that only live while it runs.
    cleanLockboxCom();
    portableRemoved();
    database_->deleteSongsWhere(sourceCondition(u"Songs.SourceTypeEnum=", 3));

    if (FAILED(CoCreateInstance(CLSID_DiscTitleTagger6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IDiscTitleTagger6_CE001, cdTagger_.putVoid())) ||
        !cdTagger_)
        return E_FAIL;
    cdSink_ = com::DispatchSink::create(DIID__IDiscTitleTaggerEvents6_CE001);
    cdSink_->advise(cdTagger_.get());

    if (FAILED(CoCreateInstance(CLSID_PCPlugWatcher6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IPCPlugWatcher6_CE001, tracker_.putVoid())) ||
        !tracker_)
        return E_FAIL;
    trackerSink_ = com::DispatchSink::create(DIID__IPCPlugWatcherEvents6_CE001);
    trackerSink_->advise(tracker_.get());

    // The monitored folder is taken up by changeMoniterFolder, not at construction.
    std::u16string folder;
    PCPreferencePaths().getMonitorFolder(folder);
    return S_OK;
}

void CPCContentMgr6::FinalRelease() {
    // Work still running is asked to stop first; whatever it holds stays alive until it ends.
    if (database_) database_->requestCancel();
    if (deviceManager_) deviceManager_->cancelCurrentOperation();
    if (database_) {
        database_->closeDatabase();
        database_.reset();
    }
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
    deviceManager_ = nullptr;
    tracker_ = nullptr;
    cdTagger_ = nullptr;
}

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

void CPCContentMgr6::crawlFinished() {
    // The commit of a local crawl lands with the local crawl.
}

HRESULT CPCContentMgr6::reportError(UINT id) {
    const bool korean = PRIMARYLANGID(LANGIDFROMLCID(GetThreadLocale())) == kKorean;
    std::u16string text = u"Unknown Error";
    for (const TableString& s : kStrings)
        if (s.id == id) text = korean ? s.korean : s.english;
    if (text.size() > 1024) text.resize(1024);
    com::setErrorInfo(static_cast<HRESULT>(0x80040000u + id), text, IID_IPCContentMgr6_CE001,
                      progId);
    return static_cast<HRESULT>(0x80040000u + id);
}

HRESULT CPCContentMgr6::portableRemoved() {
    HRESULT playlists = S_OK;
    if (database_) {
        playlists = database_->deletePlaylistsWhere(
            sourceCondition(u"Playlists.PlaylistSourceTypeEnum=", 4));
        database_->deleteSongsWhere(sourceCondition(u"Songs.SourceTypeEnum=", 4));
        database_->deleteSlideShowsWhere(
            sourceCondition(u"SlideShows.SlideShowSourceTypeEnum=", 4));
        database_->deleteImagesWhere(sourceCondition(u"Images.SourceTypeEnum=", 4));
    }
    connectedDrive_.clear();
    return playlists;
}

// The music-locker service has no client in this system: importing always fails, clearing works
// on the library alone.
HRESULT CPCContentMgr6::lockboxComInit() {
    reportError(521);
    return E_FAIL;
}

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
    const std::u16string path(filePath ? filePath : u"", filePath ? SysStringLen(filePath) : 0);
    switch (readEmbeddedPicture(path, picture)) {
        case PictureRead::failed:
            return E_FAIL;
        case PictureRead::noTag:
            return static_cast<HRESULT>(3);
        case PictureRead::read:
            break;
    }
    std::u16string written;
    if (picture.found)
        written = fs::writeCacheFile("cover-", picture.extension, picture.data.data(),
                                     picture.data.size(), kKeptPictures);
    *picPath = SysAllocStringLen(written.data(), static_cast<UINT>(written.size()));
    return S_OK;
}

void CPCContentMgr6::fireContentChanged(LONG hint, LONG subhint, std::u16string_view data) {
    events.fire(DISPID_contentChanged, hint, subhint, com::Bstr(data));
}

void CPCContentMgr6::fireInterProcessSongIDs(LONG hint, LONG subhint, std::u16string_view ids) {
    events.fire(DISPID_interProcessSongIDs, hint, subhint, com::Bstr(ids));
}

}  // namespace talmo::catalog

TALMO_COM_MODULE(talmo::com::classEntry<talmo::catalog::CPCContentMgr6>())
