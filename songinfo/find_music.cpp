/*
 * Identifies audio files through a music recognition service, either as albums or file by file.
 * Add_FindMusic_List collects paths and their songs, and InitMusicIDManager connects the service
 * and loads the fingerprint library that the look-ups depend on. ProcessAlbumResult turns album
 * groups into entries of m_mapMatch and takes the matched paths out of m_arrNoMatch.
 * RecognizeFiles walks the paths in m_arrNoMatch, trying up to three kinds of look-up on each and
 * keeping the outcome in m_mapFileResult. The fingerprint of the current file is cached between
 * those attempts, and m_bAbort ends the walk early.
 */
#include "find_music.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/message_script.h"
#include "win/file.h"
#include "win/thread.h"

namespace talmo::songinfo {

const char16_t* MusicIDStatusName(LONG code) {
    switch (code) {
        case 1:
            return u"MUSICID_Error";
        case 2:
            return u"MUSICID_ProcessingFile";
        case 3:
            return u"MUSICID_LookingUpWaveForm";
        case 4:
            return u"MUSICID_LookingUpText";
        case 5:
            return u"MUSICID_CheckForAbort";
        case 6:
            return u"ALBUMID_Querying";
        case 7:
            return u"ALBUMID_Queried";
        case 8:
            return u"ALBUMID_Processing";
        case 9:
            return u"ALBUMID_Processed";
        default:
            return u"Unknown Status";
    }
}

// The two known levels keep their own bit and gain 0x11, so 0x100 gives 0x111; every other level
// gives 0.
LONG AlbumQueryOptions(LONG level) {
    if (level == 0x1000) return 0x1011;
    if (level == 0x100) return 0x111;
    return 0;
}

namespace {
// Widening char by char is enough because the text holds only ASCII digits and perhaps a minus
// sign. A failed HRESULT therefore shows up in the trace as a negative decimal.
std::u16string number(long n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}
}  // namespace

// Accepts both separators, even mixed: "a\b/c.mp3" gives "c.mp3". A path without a separator comes
// back whole, and one that ends in a separator gives an empty name.
std::u16string PathFileName(std::u16string_view path) {
    const auto cut = path.find_last_of(u"\\/");
    return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

// Fills the replaceable hooks with their defaults. The default loadString returns empty text, so
// the unknown-genre name and the fault messages stay empty until the host supplies its own.
CFindMusic::CFindMusic() {
    sendMessage = [](HWND w, UINT m, WPARAM wp, LPARAM lp) { return SendMessageW(w, m, wp, lp); };
    loadString = [](UINT) { return std::u16string(); };
    fileExists = [](const std::u16string& path) {
        const DWORD a = GetFileAttributesW(path.c_str());
        // A folder does not count as a file, and neither does a path whose attributes cannot be
        // read.
        return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
    };
    // Returns null both when the tag class cannot be created and when the file's tag does not
    // load, so callers need only one test for "no tag".
    createTag = [](const CLSID& clsid, const std::u16string& path) -> com::ComPtr<IUnknown> {
        com::ComPtr<IMusicTagObject> tag;
        if (FAILED(tag.createInstance(clsid)) || !tag) return nullptr;
        if (FAILED(tag->Load(com::Bstr(path).get(), 1))) return nullptr;
        // The cast goes by way of IDispatch to pick one definite IUnknown base of the tag
        // interface.
        return com::ComPtr<IUnknown>(static_cast<IUnknown*>(static_cast<IDispatch*>(tag.get())));
    };
    sleepMs = [](int ms) {
        if (ms > 0) Sleep(static_cast<DWORD>(ms));
    };
}

CFindMusic::~CFindMusic() {
    ReleaseMusicIDManager();
}

// Returns the length of the list after the call, so an unchanged number means the file is missing
// or already listed. The song is stored as a plain pointer and not owned: it must not be null and
// has to outlive its entry.
int CFindMusic::Add_FindMusic_List(HWND notify, CSongItem* song) {
    const std::u16string& path = song->m_strPath;
    const int size = static_cast<int>(m_arrFindList.size());
    if (!fileExists(path)) {
        // The message goes out only when the flag really changes from 1 to 0, so adding the same
        // missing file again does not notify twice. With no window, the flag is left alone too.
        if (notify && song->m_bFileExists == 1) {
            song->m_bFileExists = 0;
            sendMessage(notify, UWM_SONGINFO_ITEM_CHANGED, 0, reinterpret_cast<LPARAM>(song));
        }
        return size;
    }
    if (notify && song->m_bFileExists == 0) {
        song->m_bFileExists = 1;
        sendMessage(notify, UWM_SONGINFO_ITEM_CHANGED, 0, reinterpret_cast<LPARAM>(song));
    }
    // The map doubles as the duplicate check for the list. A second song with the same path is not
    // recorded; the first one keeps the entry.
    if (m_mapSongItem.contains(path)) return size;
    m_mapSongItem.emplace(path, song);
    m_arrFindList.push_back(path);
    return size + 1;
}

// Empties the results and the cached fingerprint but keeps the service connection and the library,
// so a new list can be built without another InitMusicIDManager.
void CFindMusic::Clear_FindMusic_List() {
    try {
        m_mapMatch.clear();
        m_mapFileResult.clear();
        m_mapSongItem.clear();
        m_arrFindList.clear();
        m_arrNoMatch.clear();
        print_ = nullptr;
        printPath_.clear();
        printTried_ = false;
    } catch (...) {
        // A release that throws leaves the lists as they are: the host's call still returns.
    }
}

// Does for a listed song what Add_FindMusic_List does for a missing file, but reports to
// m_hWndOwner. A path that is not in the map is ignored.
void CFindMusic::MarkMissing(const std::u16string& path) {
    if (!m_hWndOwner) return;
    auto it = m_mapSongItem.find(path);
    if (it == m_mapSongItem.end() || !it->second || it->second->m_bFileExists != 1) return;
    it->second->m_bFileExists = 0;
    sendMessage(m_hWndOwner, UWM_SONGINFO_ITEM_CHANGED, 0, reinterpret_cast<LPARAM>(it->second));
}

// ---- Service connection ------------------------------------------------------------------------

BOOL CFindMusic::InitMusicIDManager() {
    // A createManager hook, when set, takes the place of COM creation altogether; there is no
    // fallback from one to the other.
    com::ComPtr<ICDDBMusicIDManager> manager;
    if (createManager)
        manager = createManager();
    else if (FAILED(manager.createInstance(CLSID_MusicIDManager)))
        manager = nullptr;
    if (!manager) return FALSE;
    m_pManager = manager;
    // A manager that fails to initialize is dropped at once, so that later null checks on
    // m_pManager do not take it for a usable one.
    if (FAILED(m_pManager->Initialize(m_pControl.get()))) {
        m_pManager = nullptr;
        return FALSE;
    }
    // The library is loaded once and kept, so a repeated call replaces the manager but reuses the
    // handle.
    if (!m_hFingerprintLib) {
        // The module layer resolves the name inside the installation only, never through the
        // current folder or the library search path.
        m_hFingerprintLib = LoadLibraryW(fingerprintLibName.c_str());
        if (!m_hFingerprintLib) return FALSE;
    }
    return TRUE;
}

void CFindMusic::ReleaseMusicIDManager() {
    // The cached fingerprint goes before the library that built it: releasing it may run code in
    // that library, which must still be loaded then.
    print_ = nullptr;
    printPath_.clear();
    printTried_ = false;
    if (m_hFingerprintLib) {
        FreeLibrary(m_hFingerprintLib);
        m_hFingerprintLib = nullptr;
    }
    if (m_pManager) {
        try {
            // If Shutdown fails or throws, m_pManager stays set and a later call tries again.
            // Fingerprint and library are already gone by then, and their steps do nothing the
            // second time.
            if (FAILED(m_pManager->Shutdown())) return;
        } catch (...) {
            return;
        }
        m_pManager = nullptr;
    }
}

// The getFingerprint hook comes first, then the export of the loaded library. A library that is
// not loaded and an export that is not found both answer E_NOINTERFACE. The Fn signature has to
// agree with the export, because the cast hides any mismatch from the compiler.
HRESULT CFindMusic::CallGetFingerprint(const char16_t* path, IFingerprintBuilder* builder,
                                       IUnknown** result, const std::int32_t* stop) {
    if (getFingerprint) return getFingerprint(path, builder, result, stop);
    if (!m_hFingerprintLib) return E_NOINTERFACE;
    using Fn = HRESULT (*)(const char16_t*, IFingerprintBuilder*, IUnknown**, const std::int32_t*);
    auto fn = reinterpret_cast<Fn>(GetProcAddress(m_hFingerprintLib, "GNGetFingerprint"));
    if (!fn) return E_NOINTERFACE;
    return fn(path, builder, result, stop);
}

// ---- Per-file recognition ----------------------------------------------------------------------

int CFindMusic::RecognizeFiles(IFindMusicProgress& dialog) {
    // Returns 1 when the walk reached its end, even if nothing was matched, and 0 when the dialog
    // has no window or the user's abort flag is set.
    dialog.setTotal(static_cast<int>(m_arrNoMatch.size()));
    dialog.setMode(3);
    if (!dialog.hasWindow()) return 0;
    dialog.showCentred(m_hWndOwner);
    int step = 1;
    // A copy: the host's messages handled while pumping must not move the walk.
    const std::vector<std::u16string> paths = m_arrNoMatch;
    for (const std::u16string& path : paths) {
        if (m_bAbort) break;
        if (!fileExists(path)) {
            MarkMissing(path);
            dialog.setPosition(step++);
            dialog.pumpMessages();
            continue;
        }
        if (m_bAbort) break;
        dialog.pumpMessages();
        // A path that already has a record, matched or not, is not looked up again;
        // Clear_FindMusic_List is what makes it eligible once more.
        if (m_mapFileResult.contains(path)) {
            sleepMs(pauseMs);
            continue;
        }
        auto owned = std::make_unique<FILE_RESULT>();
        owned->strPath = path;
        owned->strFileName = PathFileName(path);
        // Stays valid after the move into the map, because only the owning pointer moves and not
        // the record itself.
        FILE_RESULT& record = *owned;
        m_mapFileResult.emplace(path, std::move(owned));
        // Goes from the most evidence to the least: fingerprint with tag and path, then
        // fingerprint alone, then tag and path. The first hit stops the chain. Each attempt resets
        // nStatus, so the record ends with the status of the last one tried.
        if (!LookupWaveFormAndText(record, &dialog) && !LookupWaveForm(record, &dialog))
            LookupText(record, &dialog);
        talmo::TraceLine(u"SongLookup file " + record.strFileName + u": status " +
                         number(record.nStatus) + (record.pMatch ? u", match" : u"") +
                         (record.pMatchList ? u", match list" : u""));
        // The fingerprint serves only the attempts on one file, so it is released here rather than
        // held until the next file replaces it.
        print_ = nullptr;
        printPath_.clear();
        printTried_ = false;
        dialog.setPosition(step++);
        dialog.pumpMessages();
        sleepMs(pauseMs);
    }
    dialog.pumpMessages();
    return m_bAbort ? 0 : 1;
}

// Hands out the cached fingerprint if this path was the last one tried, otherwise builds a new
// one. Failures are cached as well: printTried_ with an empty print_ makes LookupWaveForm give up
// at once instead of repeating the costly work that LookupWaveFormAndText has just seen fail.
int CFindMusic::fingerprint(const FILE_RESULT& record, IFindMusicProgress* dialog,
                            com::ComPtr<IUnknown>& print) {
    if (printTried_ && printPath_ == record.strPath) {
        print = print_;
        return print ? 1 : 0;
    }
    printTried_ = true;
    printPath_ = record.strPath;
    print_ = nullptr;
    com::ComPtr<IFingerprintBuilder> builder;
    if (!m_pManager || FAILED(m_pManager->CreateFingerprintBuilder(0, builder.put())) || !builder)
        return 0;
    com::ComPtr<IUnknown> result;
    const HRESULT hr =
        CallGetFingerprint(record.strPath.c_str(), builder.get(), result.put(), nullptr);
    if (dialog) dialog->pumpMessages();
    if (FAILED(hr) || !result) return 0;
    print_ = result;
    print = result;
    return 1;
}

// Common part of the three look-ups: asks the service, then fetches the match or match list from
// m_pControl into the record. Returns 1 only if one of the two was actually obtained.
int CFindMusic::lookup(FILE_RESULT& record, IFindMusicProgress* dialog, IUnknown* print,
                       bool withPath, IUnknown* tag, LONG mode, bool waveForm) {
    // Preset so that a call that fails before writing a status is recorded as no match.
    LONG status = kIdentifyNoMatch;
    com::Bstr path;
    if (withPath) path = com::Bstr(record.strPath);
    HRESULT hr = E_FAIL;
    try {
        hr = m_pManager ? m_pManager->LookupFile(print, path.get(), tag, mode, 0, &status)
                        : E_POINTER;
    } catch (...) {
        hr = E_FAIL;
    }
    if (dialog) dialog->pumpMessages();
    talmo::TraceLine(u"SongLookup look-up mode " + number(mode) + u": " +
                     (FAILED(hr) ? u"failed " + number(static_cast<long>(hr)) : u"status ") +
                     number(status));
    // Taking the maximum lets a fault from an earlier attempt survive a later one that got
    // through, and UnmatchedFault can still report it.
    record.nFault = std::max(record.nFault, LookupFaultOf(hr));
    if (FAILED(hr)) {
        record.nStatus = status;
        return 0;
    }
    if (status == kIdentifyNoMatch) {
        record.nStatus = kIdentifyNoMatch;
        return 0;
    }
    bool got = false;
    if (m_pControl) {
        // The two kinds of look-up read the status differently. With a fingerprint, only
        // kIdentifyOneMatch means a single match and anything else asks for the list. For text
        // alone, 2 and 5 ask for the list and any other status fetches a single match.
        const bool single = waveForm ? status == kIdentifyOneMatch : !(status == 2 || status == 5);
        if (single) {
            com::ComPtr<IIdentifyDisc> match;
            if (SUCCEEDED(m_pControl->GetMatch(match.put())) && match) {
                record.pMatch = match;
                got = true;
            }
        } else {
            com::ComPtr<IIdentifyDiscList> list;
            if (SUCCEEDED(m_pControl->GetMatchList(list.put())) && list) {
                record.pMatchList = list;
                got = true;
            }
        }
    }
    // A status that promised a match is turned back into no match when the object could not be
    // fetched, so nStatus never claims a match the record does not hold.
    record.nStatus = got ? status : kIdentifyNoMatch;
    return got ? 1 : 0;
}

int CFindMusic::LookupWaveFormAndText(FILE_RESULT& record, IFindMusicProgress* dialog) {
    record.nStatus = kIdentifyNoMatch;
    if (m_bAbort) return 0;
    com::ComPtr<IUnknown> print;
    if (!fingerprint(record, dialog, print)) return 0;
    // The tag may be null, for instance for a media type without a reader; the look-up then goes
    // ahead on fingerprint and path.
    com::ComPtr<IUnknown> tag = CreateTagReader(record);
    if (lookup(record, dialog, print.get(), true, tag.get(), kLookupBoth, true)) return 1;
    sleepMs(pauseMs);
    return 0;
}

// Reuses the fingerprint cached by LookupWaveFormAndText and leaves out path and tag, so that
// misleading text cannot influence the result.
int CFindMusic::LookupWaveForm(FILE_RESULT& record, IFindMusicProgress* dialog) {
    record.nStatus = kIdentifyNoMatch;
    if (m_bAbort) return 0;
    com::ComPtr<IUnknown> print;
    if (!fingerprint(record, dialog, print)) return 0;
    if (lookup(record, dialog, print.get(), false, nullptr, kLookupWaveForm, true)) return 1;
    sleepMs(pauseMs);
    return 0;
}

int CFindMusic::LookupText(FILE_RESULT& record, IFindMusicProgress* dialog) {
    record.nStatus = kIdentifyNoMatch;
    if (m_bAbort) return 0;
    com::ComPtr<IUnknown> tag = CreateTagReader(record);
    // Without a tag there is no text to search by, so the service is not asked. There is no pause
    // after a miss here, unlike in the other two, because RecognizeFiles pauses after each file
    // anyway.
    if (!tag) return 0;
    return lookup(record, dialog, nullptr, true, tag.get(), kLookupText, false);
}

// S_FALSE is a success code, so lookup() carries on with the status as usual, yet the missing key
// is still noted as a fault.
int LookupFaultOf(HRESULT hr) {
    if (FAILED(hr)) return kLookupFaultUnreachable;
    return hr == S_FALSE ? kLookupFaultNoKey : kLookupFaultNone;
}

std::u16string LookupFaultText(const std::function<std::u16string(UINT)>& loadString, int fault) {
    if (fault == kLookupFaultUnreachable) return loadString(IDS_LOOKUP_UNREACHABLE);
    if (fault == kLookupFaultNoKey) return loadString(IDS_LOOKUP_NO_KEY);
    return {};
}

// Gives the highest fault among files that were looked up and ended without a match. Paths with no
// record, such as those left over after an abort, do not count, nor does a file that failed once
// and then matched.
int CFindMusic::UnmatchedFault() const {
    int fault = kLookupFaultNone;
    for (const std::u16string& path : m_arrNoMatch) {
        auto it = m_mapFileResult.find(path);
        if (it != m_mapFileResult.end() && it->second && !it->second->pMatch &&
            !it->second->pMatchList)
            fault = std::max(fault, it->second->nFault);
    }
    return fault;
}

// The reader depends on the song's media type: 0 to 2 use the music tag class, 5 the WMA one.
// Other types, and paths without a song, get null.
com::ComPtr<IUnknown> CFindMusic::CreateTagReader(const FILE_RESULT& record) {
    auto it = m_mapSongItem.find(record.strPath);
    if (it == m_mapSongItem.end() || !it->second) return nullptr;
    switch (it->second->m_nMediaType) {
        case 0:
        case 1:
        case 2:
            return createTag(CLSID_MusicTagObject, record.strPath);
        case 5:
            return createTag(CLSID_WmaTagObject, record.strPath);
        default:
            return nullptr;
    }
}

// ---- Album recognition -------------------------------------------------------------------------

HRESULT CFindMusic::ProcessAlbumResult(LONG status, IUnknown* first,
                                       ICDDBMusicIDAlbumGroups* groups) {
    // Handles one album answer group by group. The first failure ends the loop with its code, but
    // matches added from earlier groups stay in m_mapMatch.
    if (!first || !groups) return E_INVALIDARG;
    if (status == kMusicIdError) return E_FAIL;
    LONG count = 0;
    HRESULT hr = groups->get_Count(&count);
    if (FAILED(hr)) return hr;
    // Items count from 1, so a count of 2 reads items 1 and 2.
    for (LONG k = 1; k <= count; ++k) {
        com::ComPtr<ICDDBMusicIDAlbumGroup> group;
        hr = groups->get_Item(k, group.put());
        if (FAILED(hr)) return hr;
        if (!group) return E_POINTER;
        LONG groupStatus = 0;
        hr = group->get_Status(&groupStatus);
        if (FAILED(hr)) return hr;
        if (groupStatus != kAlbumGroupByWaveForm && groupStatus != kAlbumGroupByText) continue;
        hr = AddAlbumMatches(group.get());
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

namespace {

// Reads one text property through a pointer to its getter. A failed call gives an empty string,
// which callers treat like a missing value.
std::u16string text(HRESULT (IIdentifyDisc::*get)(BSTR*), IIdentifyDisc* disc) {
    com::Bstr value;
    if (FAILED((disc->*get)(value.put()))) return {};
    return value.str();
}

std::u16string text(HRESULT (IIdentifyTrack::*get)(BSTR*), IIdentifyTrack* track) {
    com::Bstr value;
    if (FAILED((track->*get)(value.put()))) return {};
    return value.str();
}

}  // namespace

// Turns one group into a MATCH_INFO per file. The disc and the file list are read completely
// before anything is changed, so a failure there leaves m_arrNoMatch and m_mapMatch untouched.
HRESULT CFindMusic::AddAlbumMatches(ICDDBMusicIDAlbumGroup* group) {
    if (!group) return E_INVALIDARG;
    LONG status = 0;
    if (FAILED(group->get_Status(&status)) ||
        (status != kAlbumGroupByWaveForm && status != kAlbumGroupByText))
        return E_INVALIDARG;
    com::ComPtr<IIdentifyDisc> album;
    com::ComPtr<IIdentifyDisc> disc;
    if (FAILED(group->get_Album(album.put())) || !album || !m_pControl) return E_FAIL;
    if (FAILED(m_pControl->GetFullDisc(album.get(), 1, 0, disc.put())) || !disc) return E_FAIL;

    LONG files = 0;
    HRESULT hr = group->get_FileCount(&files);
    if (FAILED(hr)) return hr;
    // Stays 0 if the track count cannot be read; the range check below then skips every file and
    // they remain unmatched.
    LONG tracks = 0;
    disc->get_TrackCount(&tracks);

    // Files in ascending matched track order, ties in group order: a file is never blocked by
    // one that came before it in the group with a higher track.
    struct File {
        std::u16string path;
        LONG track;
    };
    std::vector<File> order;
    for (LONG k = 1; k <= files; ++k) {
        com::Bstr path;
        LONG track = 0;
        hr = group->GetFile(k, path.put(), &track);
        if (FAILED(hr)) return hr;
        order.push_back({path.str(), track});
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const File& a, const File& b) { return a.track < b.track; });

    const std::u16string artist = text(&IIdentifyDisc::get_Artist, disc.get());
    const std::u16string title = text(&IIdentifyDisc::get_Title, disc.get());
    const std::u16string year = text(&IIdentifyDisc::get_Year, disc.get());
    const std::u16string discComment = text(&IIdentifyDisc::get_Disambiguation, disc.get());
    const std::u16string genreId = text(&IIdentifyDisc::get_GenreId, disc.get());
    std::u16string genre;
    {
        com::ComPtr<IIdentifyGenreList> genres;
        com::Bstr name;
        // Evaluated left to right, so the genre list is only fetched when there is an id. If any
        // step fails, the unknown-genre text is used.
        if (!genreId.empty() && SUCCEEDED(m_pControl->GetGenreList(0, genres.put())) && genres &&
            SUCCEEDED(genres->GetName(com::Bstr(genreId).get(), name.put())))
            genre = name.str();
        else
            genre = loadString(IDS_UNKNOWN_GENRE);
    }

    for (const File& file : order) {
        // A track number outside the disc is no match. The path stays in m_arrNoMatch, where
        // RecognizeFiles can still pick it up.
        if (file.track < 1 || file.track > tracks) continue;
        auto left = std::find(m_arrNoMatch.begin(), m_arrNoMatch.end(), file.path);
        if (left != m_arrNoMatch.end()) m_arrNoMatch.erase(left);
        auto match = std::make_unique<MATCH_INFO>();
        if (!artist.empty()) match->strArtist = artist;
        if (!title.empty()) match->strAlbum = title;
        if (!year.empty()) match->strYear = year;
        com::ComPtr<IIdentifyTrack> track;
        // If the track cannot be read, the match is still added, with only the album's artist,
        // title and year beside the file's own data.
        if (SUCCEEDED(disc->GetTrack(file.track, track.put())) && track) {
            match->strTitle = text(&IIdentifyTrack::get_Title, track.get());
            com::Bstr id;
            if (SUCCEEDED(m_pControl->GetUniqueFileID(disc.get(), file.track, id.put())))
                match->strUniqueFileID = id.str();
            const std::u16string trackArtist = text(&IIdentifyTrack::get_Artist, track.get());
            // The track's artist wins over the album's, which matters on compilations; an empty
            // one leaves the album artist in place.
            if (!trackArtist.empty()) match->strArtist = trackArtist;
            match->strGenre = genre;
            match->strComment = text(&IIdentifyTrack::get_Disambiguation, track.get());
            if (match->strComment.empty()) match->strComment = discComment;
        }
        match->bMatched = 1;
        match->nTrackNo = static_cast<int>(file.track);
        match->strPath = file.path;
        match->strFileName = PathFileName(file.path);
        match->pDisc = disc;
        // Keys run on from 1 across groups: with 10 matches stored, the next is 11. This relies on
        // entries never being removed singly, since a reused key would make emplace drop the new
        // match.
        const int key = static_cast<int>(m_mapMatch.size()) + 1;
        talmo::TraceLine(u"SongLookup match " + number(key) + u": track " +
                         number(match->nTrackNo) + u", " + match->strFileName);
        m_mapMatch.emplace(key, std::move(match));
    }
    return S_OK;
}

// Builds the service's file list, creating each object through COM and falling back on the manager
// when that fails. On E_FAIL the list may be partly filled, but count is still 0.
HRESULT CFindMusic::BuildFileList(const std::vector<std::u16string>& paths,
                                  com::ComPtr<ICDDBMusicIDFileList>& list, LONG& count) {
    count = 0;
    list = nullptr;
    if (FAILED(list.createInstance(CLSID_MusicIDFileList)) || !list) {
        if (!m_pManager || FAILED(m_pManager->CreateFileList(list.put())) || !list) return E_FAIL;
    }
    for (const std::u16string& path : paths) {
        com::ComPtr<ICDDBMusicIDFile> file;
        if (FAILED(file.createInstance(CLSID_MusicIDFile)) || !file) {
            if (!m_pManager || FAILED(m_pManager->CreateFileInfo(file.put())) || !file)
                return E_FAIL;
        }
        if (FAILED(file->put_Path(com::Bstr(path).get()))) return E_FAIL;
        if (FAILED(list->AddFile(file.get()))) return E_FAIL;
    }
    // The count comes from the list itself rather than from paths.size(), so it reflects what the
    // service accepted.
    return list->get_Count(&count);
}

// The one shared instance, built on the first call and destroyed at program exit, where its
// destructor releases the service connection.
CFindMusic& theApp() {
    static CFindMusic app;
    return app;
}

}  // namespace talmo::songinfo
