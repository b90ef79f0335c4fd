// Song and album recognition of the identification service (lib/CDIdentify.so): the
// identification manager with its events, the control's extended interface, the file list and
// file objects an album query takes, the album groups it answers, and the WMA tag object.
//
// Operations keep the order in which they are declared; every object may be called from any
// thread. Disc, track and list objects are those of cd_identify.h.
#pragma once

#include "cd_identify.h"
#include "fingerprint_builder.h"
#include "win/ocidl.h"

TALMO_DEFINE_GUID(CLSID_MusicIDManager, "{5C1E0A80-7B2D-4F0C-9E57-2D4A8B3C6E10}");
TALMO_DEFINE_GUID(CLSID_MusicIDFileList, "{5C1E0A81-7B2D-4F0C-9E57-2D4A8B3C6E10}");
TALMO_DEFINE_GUID(CLSID_MusicIDFile, "{5C1E0A82-7B2D-4F0C-9E57-2D4A8B3C6E10}");
TALMO_DEFINE_GUID(CLSID_WmaTagObject, "{5C1E0A83-7B2D-4F0C-9E57-2D4A8B3C6E10}");
// The manager's event interface (a dispinterface: sinks answer IDispatch::Invoke).
TALMO_DEFINE_GUID(DIID__ICDDBMusicIDManagerEvents, "{5C1E0A84-7B2D-4F0C-9E57-2D4A8B3C6E10}");

// The WMA attribute that holds the recording's identifier.
inline constexpr const char16_t* kUniqueIdAttribute = u"GN/UniqueFileIdentifier";

// The second interface of a disc from a song look-up or an album query.
struct IIdentifyDiscMatch : IUnknown {
    // The track of the disc's medium that the look-up matched (1-based); 0 when none.
    virtual HRESULT get_MatchedTrack(LONG* number) = 0;

  protected:
    ~IIdentifyDiscMatch() = default;
};
TALMO_DECLARE_IID(IIdentifyDiscMatch, "{5C1E0A85-7B2D-4F0C-9E57-2D4A8B3C6E10}")

struct ICDDBMusicIDFile : IDispatch {
    virtual HRESULT get_Path(BSTR* path) = 0;
    virtual HRESULT put_Path(BSTR path) = 0;

  protected:
    ~ICDDBMusicIDFile() = default;
};
TALMO_DECLARE_IID(ICDDBMusicIDFile, "{5C1E0A86-7B2D-4F0C-9E57-2D4A8B3C6E10}")

struct ICDDBMusicIDFileList : IDispatch {
    // Appends the file (the list keeps a reference). At most kMusicIDMostFiles.
    virtual HRESULT AddFile(ICDDBMusicIDFile* file) = 0;
    virtual HRESULT get_Count(LONG* count) = 0;
    virtual HRESULT get_Item(LONG index, ICDDBMusicIDFile** file) = 0;  // 1-based

  protected:
    ~ICDDBMusicIDFileList() = default;
};
TALMO_DECLARE_IID(ICDDBMusicIDFileList, "{5C1E0A87-7B2D-4F0C-9E57-2D4A8B3C6E10}")

// One album an album query recognised: the files it holds and the track each was matched to.
struct ICDDBMusicIDAlbumGroup : IDispatch {
    // kAlbumGroupByWaveForm (first pass) or kAlbumGroupByText (second pass).
    virtual HRESULT get_Status(LONG* status) = 0;
    virtual HRESULT get_FileCount(LONG* count) = 0;
    // File `index` (1-based): its path and its track on the album's medium.
    virtual HRESULT GetFile(LONG index, BSTR* path, LONG* track) = 0;
    // The album: the release medium, as a disc of the service (GetFullDisc reads the rest).
    virtual HRESULT get_Album(IIdentifyDisc** album) = 0;

  protected:
    ~ICDDBMusicIDAlbumGroup() = default;
};
TALMO_DECLARE_IID(ICDDBMusicIDAlbumGroup, "{5C1E0A88-7B2D-4F0C-9E57-2D4A8B3C6E10}")

struct ICDDBMusicIDAlbumGroups : IDispatch {
    virtual HRESULT get_Count(LONG* count) = 0;
    virtual HRESULT get_Item(LONG index, ICDDBMusicIDAlbumGroup** group) = 0;  // 1-based

  protected:
    ~ICDDBMusicIDAlbumGroups() = default;
};
TALMO_DECLARE_IID(ICDDBMusicIDAlbumGroups, "{5C1E0A89-7B2D-4F0C-9E57-2D4A8B3C6E10}")

struct ICDDBMusicIDManager : IDispatch {
    // Binds the manager to the control that will hold its look-ups' answers (this service's
    // control only). Fails without one.
    virtual HRESULT Initialize(IUnknown* control) = 0;
    // A new fingerprint builder (Chromaprint's default algorithm, 120 s of audio).
    virtual HRESULT CreateFingerprintBuilder(LONG flags, IFingerprintBuilder** builder) = 0;
    // Mode kLookupWaveForm, kLookupText or kLookupBoth; *status kIdentifyNoMatch, kIdentifyOneMatch
    // or kIdentifySeveralMatches (the control then holds the candidates for the calling thread).
    // The path only gives the duration of the fingerprint's file; it is never sent. S_FALSE when
    // a wave-form look-up was not made for want of a key; HRESULT_FROM_WIN32(ERROR_NOT_READY)
    // when the service could not be reached.
    virtual HRESULT LookupFile(IUnknown* fingerprint, BSTR path, IUnknown* tag, LONG mode,
                               LONG flags, LONG* status) = 0;
    // Starts an album query over the list and returns at once; the events follow on the
    // calling thread, which must handle its window messages until event 4.
    virtual HRESULT QueryAlbums(ICDDBMusicIDFileList* files, LONG options, LONG flags,
                                IUnknown** result) = 0;
    // Ends a running query (its requests stop) and lets the control go.
    virtual HRESULT Shutdown() = 0;
    // The objects of an album query, for callers that cannot create them by class.
    virtual HRESULT CreateFileList(ICDDBMusicIDFileList** list) = 0;
    virtual HRESULT CreateFileInfo(ICDDBMusicIDFile** file) = 0;

  protected:
    ~ICDDBMusicIDManager() = default;
};
TALMO_DECLARE_IID(ICDDBMusicIDManager, "{5C1E0A8A-7B2D-4F0C-9E57-2D4A8B3C6E10}")

// The control's extended interface (QueryInterface on the control).
struct ICDDBControl : IUnknown {
    // The calling thread's last song look-up: its best candidate as a full disc.
    virtual HRESULT GetMatch(IIdentifyDisc** disc) = 0;
    // Every candidate of that look-up, best first, each a disc holding the matched track.
    virtual HRESULT GetMatchList(IIdentifyDiscList** list) = 0;
    // The full disc of an item of the list (flags 0).
    virtual HRESULT GetMatchDisc(IIdentifyDisc* item, LONG flags, IIdentifyDisc** disc) = 0;
    // The full disc of an album (one request per release for the manager's life).
    virtual HRESULT GetFullDisc(IIdentifyDisc* album, LONG mode, LONG flags,
                                IIdentifyDisc** disc) = 0;
    virtual HRESULT GetGenreList(LONG flags, IIdentifyGenreList** list) = 0;
    virtual HRESULT GetSecondList(LONG flags, IIdentifySecondList** list) = 0;
    // The recording id of track `number` of the disc.
    virtual HRESULT GetUniqueFileID(IIdentifyDisc* disc, LONG number, BSTR* id) = 0;

  protected:
    ~ICDDBControl() = default;
};
TALMO_DECLARE_IID(ICDDBControl, "{5C1E0A8B-7B2D-4F0C-9E57-2D4A8B3C6E10}")

// Modes of LookupFile.
inline constexpr LONG kLookupWaveForm = 1;
inline constexpr LONG kLookupText = 2;
inline constexpr LONG kLookupBoth = 3;

// Options of QueryAlbums: by wave form (first pass), by the files' own tags (second pass).
inline constexpr LONG kAlbumQueryWaveForm = 0x1011;
inline constexpr LONG kAlbumQueryText = 0x111;

// Statuses of an album group.
inline constexpr LONG kAlbumGroupByWaveForm = 3;
inline constexpr LONG kAlbumGroupByText = 4;

// Files one album query takes.
inline constexpr LONG kMusicIDMostFiles = 10000;

// The manager's events (DISPIDs), their arguments in order:
//   1 status (kMusicIdProcessingFile .. kMusicIdCheckForAbort), file index, [in, out] LONG stop
//   2 status (kAlbumIdQuerying .. kAlbumIdProcessed), files, groups, 0, [in, out] LONG stop
//   3 file index, files, 0
//   4 status (kAlbumResultDone, or kMusicIdError after a stop), IDispatch file list,
//     IDispatch ICDDBMusicIDAlbumGroups
//   5 path, [out] IUnknown fingerprint, [in, out] LONG stop
//   6 path, [out] IDispatch tag object, [in, out] LONG stop
// A non-zero stop ends the query's requests.
inline constexpr DISPID kEventMusicIdStatus = 1;
inline constexpr DISPID kEventAlbumIdStatus = 2;
inline constexpr DISPID kEventProgressStep = 3;
inline constexpr DISPID kEventAlbumIdResult = 4;
inline constexpr DISPID kEventFingerprintRequest = 5;
inline constexpr DISPID kEventFileInfoRequest = 6;

inline constexpr LONG kMusicIdError = 1;
inline constexpr LONG kMusicIdProcessingFile = 2;
inline constexpr LONG kMusicIdLookingUpWaveForm = 3;
inline constexpr LONG kMusicIdLookingUpText = 4;
inline constexpr LONG kMusicIdCheckForAbort = 5;
inline constexpr LONG kAlbumIdQuerying = 6;
inline constexpr LONG kAlbumIdQueried = 7;
inline constexpr LONG kAlbumIdProcessing = 8;
inline constexpr LONG kAlbumIdProcessed = 9;
inline constexpr LONG kAlbumResultDone = 0;
