// The SongLookup engine: the one object behind the library's exports. It holds the songs the
// host handed in, the connection to the identification service, the per-file and album
// recognition results the dialogs show, and the windows that are open.
//
// Everything runs on the host's user-interface thread; the object is not re-entrant.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "identify.h"
#include "song_item.h"
#include "win/comutil.h"
#include "win/module.h"
#include "win/window.h"

// Message-box styles and answers (the main program's header defines the same under one guard).
#ifndef MB_OK
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_ICONSTOP 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7
#endif

namespace talmo::songinfo {

// Host messages (sent synchronously to the owner or notification window).
inline constexpr UINT UWM_HOST_ENABLE_WINDOWS = WM_USER + 20055;
inline constexpr UINT UWM_SONGINFO_ITEM_CHANGED = WM_USER + 30006;
// Messages of the look-up progress dialog.
inline constexpr UINT UWM_FINDMUSIC_ALBUM_RESULT = WM_USER + 30005;
inline constexpr UINT UWM_FINDMUSIC_START = WM_USER + 30007;

// String ids of the language module.
inline constexpr UINT IDS_CAPTION = 104;
inline constexpr UINT IDS_UNKNOWN_GENRE = 445;
inline constexpr UINT IDS_NO_LANGUAGE_MODULE = 587;
inline constexpr UINT IDS_ALBUM_NONE_FOUND = 666;
inline constexpr UINT IDS_ALBUM_CANCEL = 667;
inline constexpr UINT IDS_LOOKUP_RUNNING = 669;
inline constexpr UINT IDS_PROGRESS_COUNT = 670;
inline constexpr UINT IDS_WRITE_CANCEL = 675;
inline constexpr UINT IDS_ALBUM_QUERYING = 687;
inline constexpr UINT IDS_LOOKUP_CANCEL = 689;
// The look-up progress dialog's template in the language bundle.
inline constexpr UINT IDD_PROGRESS = 171;
inline constexpr UINT IDS_LOOKUP_UNREACHABLE = 700;
inline constexpr UINT IDS_LOOKUP_NO_KEY = 701;

// Why a look-up found nothing. Larger is worse: a file keeps the worst of its attempts.
inline constexpr int kLookupFaultNone = 0;
inline constexpr int kLookupFaultNoKey = 1;        // no wave-form look-up: no key is set
inline constexpr int kLookupFaultUnreachable = 2;  // the service could not be reached

// The fault a look-up's answer shows.
int LookupFaultOf(HRESULT hr);
// The message that explains a fault to the user (empty for none).
std::u16string LookupFaultText(const std::function<std::u16string(UINT)>& loadString, int fault);

// One recognised file of an album query.
struct MATCH_INFO {
    int bMatched = 0;
    int bTicked = 0;
    int bSaved = 0;
    int nTrackNo = 0;
    int nItem = 0;
    std::u16string strAlbum;
    std::u16string strArtist;
    std::u16string strTitle;
    std::u16string strPath;
    std::u16string strFileName;
    std::u16string strGenre;
    std::u16string strYear;
    std::u16string strComment;
    std::u16string strUniqueFileID;
    com::ComPtr<IIdentifyDisc> pDisc;
};

// One file of the per-file recognition.
struct FILE_RESULT {
    com::ComPtr<IIdentifyDisc> pMatch;
    com::ComPtr<IIdentifyDiscList> pMatchList;
    std::u16string strPath;
    std::u16string strFileName;
    int nStatus = kIdentifyNoMatch;
    int nFault = kLookupFaultNone;
};

// What the recognition needs of the progress dialog in which it runs.
class IFindMusicProgress {
  public:
    virtual ~IFindMusicProgress() = default;
    virtual bool hasWindow() const = 0;
    virtual void setTotal(int total) = 0;
    virtual void setMode(int mode) = 0;
    virtual void showCentred(HWND owner) = 0;
    virtual void setPosition(int position) = 0;
    virtual int position() const = 0;
    virtual int maximum() const = 0;
    virtual void setStatusText(const std::u16string& text) = 0;
    // Takes every waiting message of the thread and handles it.
    virtual void pumpMessages() = 0;
    virtual void postOk() = 0;
    virtual void endCancel() = 0;
};

// The name of a status code of the manager's status events ("Unknown Status" outside 1..9).
const char16_t* MusicIDStatusName(LONG code);

// The options of an album query pass: 0x1000 -> 0x1011, 0x100 -> 0x111, anything else 0.
LONG AlbumQueryOptions(LONG level);

// The part of a path after its last separator (backslash, or slash for a Linux path).
std::u16string PathFileName(std::u16string_view path);

class CFindMusic {
  public:
    CFindMusic();
    ~CFindMusic();
    CFindMusic(const CFindMusic&) = delete;
    CFindMusic& operator=(const CFindMusic&) = delete;

    std::u16string m_strText;
    int m_nAlbumPass = 0;
    int m_bAbort = 0;
    int m_bComReady = 0;
    std::map<int, std::unique_ptr<MATCH_INFO>> m_mapMatch;
    std::map<std::u16string, CSongItem*> m_mapSongItem;
    std::map<std::u16string, std::unique_ptr<FILE_RESULT>> m_mapFileResult;
    std::vector<std::u16string> m_arrFindList;
    std::vector<std::u16string> m_arrNoMatch;
    com::ComPtr<ICDDBControl> m_pControl;
    com::ComPtr<ICDDBMusicIDManager> m_pManager;
    com::ComPtr<IDispatch> m_pSink;
    com::ComPtr<IFingerprintBuilder> m_pAlbumBuilder;
    HMODULE m_hFingerprintLib = nullptr;
    std::u16string m_strCaption;
    HWND m_hWndOwner = nullptr;
    int m_bMultiSelect = 1;
    HWND m_hWndProgress = nullptr;

    // Seams: how host messages are sent, strings loaded, files tested, pauses taken. The
    // defaults are the platform's; tests replace them.
    std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> sendMessage;
    std::function<std::u16string(UINT)> loadString;
    std::function<bool(const std::u16string&)> fileExists;
    std::function<void(int)> sleepMs;
    // The service's tag object of a kind (CLSID_MusicTagObject or CLSID_WmaTagObject) loaded
    // with a file, or null.
    std::function<com::ComPtr<IUnknown>(const CLSID&, const std::u16string&)> createTag;
    // The identification manager; by default created by its class.
    std::function<com::ComPtr<ICDDBMusicIDManager>()> createManager;
    // GNGetFingerprint; by default AudioPrint's export.
    std::function<HRESULT(const char16_t*, IFingerprintBuilder*, IUnknown**, const std::int32_t*)>
        getFingerprint;
    // The fingerprint library's file name (the installation's lib/ folder only).
    std::u16string fingerprintLibName = u"AudioPrint.dll";
    // Pause after each file and after a wave-form attempt that found nothing.
    int pauseMs = 200;
    // The pause before a finished progress dialog closes (modes 2 and 3).
    int okWaitMs = 3000;

    // The song list handed in by the host.
    int Add_FindMusic_List(HWND notify, CSongItem* song);
    void Clear_FindMusic_List();

    // The service connection of one open call.
    BOOL InitMusicIDManager();
    void ReleaseMusicIDManager();
    HRESULT CallGetFingerprint(const char16_t* path, IFingerprintBuilder* builder,
                               IUnknown** result, const std::int32_t* stop);

    // Per-file recognition of m_arrNoMatch inside a progress dialog: 1 when it ran to the end,
    // 0 after a confirmed Cancel or without a dialog window.
    int RecognizeFiles(IFindMusicProgress& dialog);
    int LookupWaveFormAndText(FILE_RESULT& record, IFindMusicProgress* dialog);
    int LookupWaveForm(FILE_RESULT& record, IFindMusicProgress* dialog);
    int LookupText(FILE_RESULT& record, IFindMusicProgress* dialog);
    com::ComPtr<IUnknown> CreateTagReader(const FILE_RESULT& record);
    // The worst fault among the files left without a match.
    int UnmatchedFault() const;

    // Album recognition.
    HRESULT ProcessAlbumResult(LONG status, IUnknown* first, ICDDBMusicIDAlbumGroups* groups);
    HRESULT AddAlbumMatches(ICDDBMusicIDAlbumGroup* group);
    // An empty file list of the service over `paths` (present files only); the count of files.
    HRESULT BuildFileList(const std::vector<std::u16string>& paths,
                          com::ComPtr<ICDDBMusicIDFileList>& list, LONG& count);
    // Marks a missing file's song as missing and tells the owner.
    void MarkMissing(const std::u16string& path);

  private:
    int fingerprint(const FILE_RESULT& record, IFindMusicProgress* dialog,
                    com::ComPtr<IUnknown>& print);
    int lookup(FILE_RESULT& record, IFindMusicProgress* dialog, IUnknown* print, bool withPath,
               IUnknown* tag, LONG mode, bool waveForm);
    // A file's two wave-form attempts share one fingerprint: the file is decoded once.
    std::u16string printPath_;
    com::ComPtr<IUnknown> print_;
    bool printTried_ = false;
};

// The one engine of the loaded library.
CFindMusic& theApp();

}  // namespace talmo::songinfo
