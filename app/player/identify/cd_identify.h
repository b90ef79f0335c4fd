// The CD and music identification service (lib/CDIdentify.so): a control that identifies audio
// CDs by their table of contents, the disc, track and list objects it hands out, and a tag
// object that reads and writes an MP3 file's tags.
//
// Callers reach every operation by its position in the interface, so each interface keeps its
// operations at fixed vtable places: IUnknown takes places 0-2 and IDispatch 3-6, the
// operations start at 7, and the places between them hold reserved entries. Failures are
// HRESULTs with the thread's error info set; the objects may be called from any thread, each
// guarding its own state.
#pragma once

#include "win/objbase.h"
#include "win/oleauto.h"

// A place that no caller uses.
#define TALMO_IDENTIFY_RESERVED(n)  \
    virtual HRESULT reserved##n() { \
        return E_NOTIMPL;           \
    }

TALMO_DEFINE_GUID(CLSID_IdentifyControl, "{F4BAFF02-F907-11D2-8F8F-00C04F4C3B9F}");
TALMO_DEFINE_GUID(CLSID_MusicTagObject, "{D734EAE8-0810-4513-99B6-DDAC4BC30E29}");
// The interface named in the tag object's error info.
TALMO_DEFINE_GUID(IID_MusicTagObjectError, "{D689277A-44E9-41A4-91D6-C91BDD434DAE}");

// One operation or reserved place per line, so that the places can be counted.
struct IIdentifyDisc;
struct IIdentifyTrack;

struct IIdentifyOptions : IDispatch {
    virtual HRESULT get_LanguageId(BSTR* id) = 0;  // 7
    virtual HRESULT put_LanguageId(BSTR id) = 0;   // 8
    virtual HRESULT get_Folder(BSTR* folder) = 0;  // 9
    virtual HRESULT put_Folder(BSTR folder) = 0;   // 10
    TALMO_IDENTIFY_RESERVED(11)
    TALMO_IDENTIFY_RESERVED(12)
    TALMO_IDENTIFY_RESERVED(13)
    TALMO_IDENTIFY_RESERVED(14)
    TALMO_IDENTIFY_RESERVED(15)
    TALMO_IDENTIFY_RESERVED(16)
    TALMO_IDENTIFY_RESERVED(17)
    TALMO_IDENTIFY_RESERVED(18)
    TALMO_IDENTIFY_RESERVED(19)
    TALMO_IDENTIFY_RESERVED(20)
    TALMO_IDENTIFY_RESERVED(21)
    TALMO_IDENTIFY_RESERVED(22)
    TALMO_IDENTIFY_RESERVED(23)
    TALMO_IDENTIFY_RESERVED(24)
    TALMO_IDENTIFY_RESERVED(25)
    TALMO_IDENTIFY_RESERVED(26)
    TALMO_IDENTIFY_RESERVED(27)
    TALMO_IDENTIFY_RESERVED(28)
    TALMO_IDENTIFY_RESERVED(29)
    TALMO_IDENTIFY_RESERVED(30)
    TALMO_IDENTIFY_RESERVED(31)
    TALMO_IDENTIFY_RESERVED(32)
    TALMO_IDENTIFY_RESERVED(33)
    TALMO_IDENTIFY_RESERVED(34)
    TALMO_IDENTIFY_RESERVED(35)
    TALMO_IDENTIFY_RESERVED(36)
    TALMO_IDENTIFY_RESERVED(37)
    TALMO_IDENTIFY_RESERVED(38)
    TALMO_IDENTIFY_RESERVED(39)
    TALMO_IDENTIFY_RESERVED(40)
    virtual HRESULT get_ValueA(LONG* value) = 0;  // 41
    virtual HRESULT put_ValueA(LONG value) = 0;   // 42
    virtual HRESULT get_ValueB(LONG* value) = 0;  // 43
    virtual HRESULT put_ValueB(LONG value) = 0;   // 44

  protected:
    ~IIdentifyOptions() = default;
};
TALMO_DECLARE_IID(IIdentifyOptions, "{471D8C3F-D01A-42D5-8132-39AF8A3C0ECC}")

struct IIdentifyTrack : IDispatch {
    virtual HRESULT get_Title(BSTR* title) = 0;  // 7
    TALMO_IDENTIFY_RESERVED(8)
    virtual HRESULT get_Artist(BSTR* artist) = 0;  // 9: first credited name
    TALMO_IDENTIFY_RESERVED(10)
    virtual HRESULT get_Disambiguation(BSTR* text) = 0;  // 11
    // The recording's first release year; empty when the reply gives none.
    virtual HRESULT get_Year(BSTR* year) = 0;  // 12
    TALMO_IDENTIFY_RESERVED(13)
    TALMO_IDENTIFY_RESERVED(14)
    virtual HRESULT get_Credit(BSTR* credit) = 0;  // 15: with join phrases

  protected:
    ~IIdentifyTrack() = default;
};
TALMO_DECLARE_IID(IIdentifyTrack, "{0BB07B13-0CC8-11D3-B00E-00C04F4C0826}")

// The tracks of the disc's medium.
struct IIdentifyTrackList : IDispatch {
    virtual HRESULT get_Count(LONG* count) = 0;                        // 7
    virtual HRESULT get_Item(LONG index, IIdentifyTrack** track) = 0;  // 8, 1-based

  protected:
    ~IIdentifyTrackList() = default;
};
TALMO_DECLARE_IID(IIdentifyTrackList, "{5C1E0A61-7B2D-4F0C-9E57-2D4A8B3C6E10}")

// The disc's first label.
struct IIdentifyLabel : IDispatch {
    virtual HRESULT get_Name(BSTR* name) = 0;             // 7
    virtual HRESULT get_CatalogNumber(BSTR* number) = 0;  // 8

  protected:
    ~IIdentifyLabel() = default;
};
TALMO_DECLARE_IID(IIdentifyLabel, "{5C1E0A62-7B2D-4F0C-9E57-2D4A8B3C6E10}")

struct IIdentifyDisc : IDispatch {
    TALMO_IDENTIFY_RESERVED(7)
    TALMO_IDENTIFY_RESERVED(8)
    virtual HRESULT get_Title(BSTR* title) = 0;  // 9
    TALMO_IDENTIFY_RESERVED(10)
    virtual HRESULT get_Artist(BSTR* credit) = 0;  // 11
    TALMO_IDENTIFY_RESERVED(12)
    virtual HRESULT get_Label(BSTR* label) = 0;  // 13
    TALMO_IDENTIFY_RESERVED(14)
    virtual HRESULT get_Year(BSTR* year) = 0;  // 15
    TALMO_IDENTIFY_RESERVED(16)
    virtual HRESULT get_TrackCount(LONG* count) = 0;  // 17
    TALMO_IDENTIFY_RESERVED(18)
    TALMO_IDENTIFY_RESERVED(19)
    virtual HRESULT get_ReleaseId(BSTR* id) = 0;         // 20
    virtual HRESULT get_DiscId(BSTR* id) = 0;            // 21
    virtual HRESULT get_Disambiguation(BSTR* text) = 0;  // 22
    TALMO_IDENTIFY_RESERVED(23)
    virtual HRESULT get_GenreId(BSTR* id) = 0;  // 24
    TALMO_IDENTIFY_RESERVED(25)
    TALMO_IDENTIFY_RESERVED(26)
    TALMO_IDENTIFY_RESERVED(27)
    TALMO_IDENTIFY_RESERVED(28)
    TALMO_IDENTIFY_RESERVED(29)
    TALMO_IDENTIFY_RESERVED(30)
    TALMO_IDENTIFY_RESERVED(31)
    TALMO_IDENTIFY_RESERVED(32)
    TALMO_IDENTIFY_RESERVED(33)
    TALMO_IDENTIFY_RESERVED(34)
    TALMO_IDENTIFY_RESERVED(35)
    TALMO_IDENTIFY_RESERVED(36)
    TALMO_IDENTIFY_RESERVED(37)
    TALMO_IDENTIFY_RESERVED(38)
    TALMO_IDENTIFY_RESERVED(39)
    TALMO_IDENTIFY_RESERVED(40)
    TALMO_IDENTIFY_RESERVED(41)
    virtual HRESULT get_Tracks(IIdentifyTrackList** tracks) = 0;  // 42
    TALMO_IDENTIFY_RESERVED(43)
    virtual HRESULT get_Labels(IIdentifyLabel** label) = 0;  // 44
    TALMO_IDENTIFY_RESERVED(45)
    TALMO_IDENTIFY_RESERVED(46)
    TALMO_IDENTIFY_RESERVED(47)
    TALMO_IDENTIFY_RESERVED(48)
    TALMO_IDENTIFY_RESERVED(49)
    TALMO_IDENTIFY_RESERVED(50)
    TALMO_IDENTIFY_RESERVED(51)
    virtual HRESULT get_SecondCategoryId(BSTR* id) = 0;  // 52
    TALMO_IDENTIFY_RESERVED(53)
    TALMO_IDENTIFY_RESERVED(54)
    TALMO_IDENTIFY_RESERVED(55)
    TALMO_IDENTIFY_RESERVED(56)
    TALMO_IDENTIFY_RESERVED(57)
    TALMO_IDENTIFY_RESERVED(58)
    virtual HRESULT GetTrack(LONG number, IIdentifyTrack** track) = 0;  // 59, 1-based

  protected:
    ~IIdentifyDisc() = default;
};
TALMO_DECLARE_IID(IIdentifyDisc, "{B0528CE3-F67E-11D2-8F8E-00C04F4C3B9F}")

struct IIdentifyDiscList : IDispatch {
    virtual HRESULT get_Count(LONG* count) = 0;                      // 7
    virtual HRESULT get_Item(LONG index, IIdentifyDisc** disc) = 0;  // 8, 1-based

  protected:
    ~IIdentifyDiscList() = default;
};
TALMO_DECLARE_IID(IIdentifyDiscList, "{B0528CDF-F67E-11D2-8F8E-00C04F4C3B9F}")

// Both lists name an id by the id itself: the service's genres and release types are names.
struct IIdentifyGenreList : IDispatch {
    TALMO_IDENTIFY_RESERVED(7)
    virtual HRESULT GetName(BSTR id, BSTR* name) = 0;  // 8

  protected:
    ~IIdentifyGenreList() = default;
};
TALMO_DECLARE_IID(IIdentifyGenreList, "{8F8A59E5-1388-11D3-8F9D-00C04F4C3B9F}")

struct IIdentifySecondList : IDispatch {
    TALMO_IDENTIFY_RESERVED(7)
    virtual HRESULT GetName(BSTR id, BSTR* name) = 0;  // 8

  protected:
    ~IIdentifySecondList() = default;
};
TALMO_DECLARE_IID(IIdentifySecondList, "{F5F6A23F-301B-11D3-B030-00C04F4C0826}")

// The control's lists, for windows that only name categories.
struct IIdentifyLists : IDispatch {
    virtual HRESULT GetGenreList(LONG flags, IIdentifyGenreList** list) = 0;    // 7
    virtual HRESULT GetSecondList(LONG flags, IIdentifySecondList** list) = 0;  // 8

  protected:
    ~IIdentifyLists() = default;
};
TALMO_DECLARE_IID(IIdentifyLists, "{6740769B-689B-42E5-B711-13A083C257CC}")

// The owner of the UFID frame that holds the recording's identifier, as other taggers write it.
inline constexpr const char* kUniqueFileIdOwner = "http://musicbrainz.org";

// Answers of LookupToc.
inline constexpr LONG kIdentifyNoMatch = 1;
inline constexpr LONG kIdentifySeveralMatches = 2;
inline constexpr LONG kIdentifyOneMatch = 3;

struct IIdentifyControl : IDispatch {
    TALMO_IDENTIFY_RESERVED(7)
    // *ready = 1 when a service address is set (the argument is accepted and ignored).
    virtual HRESULT GetReadyState(LONG retry, LONG* ready) = 0;                               // 8
    virtual HRESULT Initialize(BSTR clientId, BSTR clientTag, BSTR version, BSTR extra) = 0;  // 9
    TALMO_IDENTIFY_RESERVED(10)
    TALMO_IDENTIFY_RESERVED(11)
    virtual HRESULT GetOptions(IIdentifyOptions** options) = 0;  // 12
    virtual HRESULT SetOptions(IIdentifyOptions* options) = 0;   // 13
    // The table of contents of the disc behind an open MCI CD audio device, as
    // "first last lead-out offset1 ... offsetN" (sectors, the 150 of the lead-in included).
    virtual HRESULT GetMciToc(LONG deviceId, BSTR* toc) = 0;  // 14
    // kIdentifyOneMatch, kIdentifySeveralMatches or kIdentifyNoMatch; a transport error or a
    // reply that cannot be read is a failure.
    virtual HRESULT LookupToc(BSTR toc, LONG flags, LONG* result) = 0;  // 15
    // The calling thread's last look-up: a disc for one match, a disc list for several.
    virtual HRESULT GetMatch(IDispatch** match) = 0;  // 16
    TALMO_IDENTIFY_RESERVED(17)
    TALMO_IDENTIFY_RESERVED(18)
    virtual HRESULT SetOwnerWindow(HWND owner, LONG flags) = 0;  // 19
    virtual HRESULT Close() = 0;                                 // 20
    TALMO_IDENTIFY_RESERVED(21)
    TALMO_IDENTIFY_RESERVED(22)
    virtual HRESULT GetFullDisc(IIdentifyDisc* disc, LONG flags, IIdentifyDisc** full) = 0;  // 23
    TALMO_IDENTIFY_RESERVED(24)
    TALMO_IDENTIFY_RESERVED(25)
    // No dialog here: the flags are 0.
    virtual HRESULT ShowDiscDialog(IIdentifyDisc* disc, LONG mode, LONG* flags) = 0;  // 26
    // The best disc for a table of contents that matched no disc exactly.
    virtual HRESULT GetDiscFromToc(BSTR toc, BSTR text, LONG flags,
                                   IIdentifyDisc** disc) = 0;         // 27
    virtual HRESULT SubmitDisc(IIdentifyDisc* disc, LONG flags) = 0;  // 28
    TALMO_IDENTIFY_RESERVED(29)
    virtual HRESULT GetGenreList(LONG flags, IIdentifyGenreList** list) = 0;  // 30
    TALMO_IDENTIFY_RESERVED(31)
    TALMO_IDENTIFY_RESERVED(32)
    TALMO_IDENTIFY_RESERVED(33)
    TALMO_IDENTIFY_RESERVED(34)
    TALMO_IDENTIFY_RESERVED(35)
    TALMO_IDENTIFY_RESERVED(36)
    TALMO_IDENTIFY_RESERVED(37)
    virtual HRESULT GetSecondList(LONG flags, IIdentifySecondList** list) = 0;  // 38
    TALMO_IDENTIFY_RESERVED(39)
    TALMO_IDENTIFY_RESERVED(40)
    TALMO_IDENTIFY_RESERVED(41)
    TALMO_IDENTIFY_RESERVED(42)
    TALMO_IDENTIFY_RESERVED(43)
    TALMO_IDENTIFY_RESERVED(44)
    TALMO_IDENTIFY_RESERVED(45)
    TALMO_IDENTIFY_RESERVED(46)
    TALMO_IDENTIFY_RESERVED(47)
    TALMO_IDENTIFY_RESERVED(48)
    TALMO_IDENTIFY_RESERVED(49)
    TALMO_IDENTIFY_RESERVED(50)
    virtual HRESULT Command51() = 0;  // 51
    virtual HRESULT Command52() = 0;  // 52
    TALMO_IDENTIFY_RESERVED(53)
    TALMO_IDENTIFY_RESERVED(54)
    virtual HRESULT GetTrackRecordingId(IIdentifyDisc* disc, LONG number, BSTR* id) = 0;  // 55

  protected:
    ~IIdentifyControl() = default;
};
TALMO_DECLARE_IID(IIdentifyControl, "{F4BAFF01-F907-11D2-8F8F-00C04F4C3B9F}")

// The tag object of the MP3 kind (the WMA kind of identify.h has the same operations): Open reads
// the file's ID3v2 tag, the setters change texts in memory and Save writes the texts put since
// Open (an empty one removes its frame; every other frame stays) into a new file that replaces
// the old one, with an ID3v1 block of the same values. The genre, year and track read are the
// frames' own texts. Each getter stands one place below its setter.
struct IMusicTagObject : IDispatch {
    virtual HRESULT get_Album(BSTR* text) = 0;  // 7
    virtual HRESULT put_Album(BSTR text) = 0;   // 8
    // Texts a song look-up uses in place of the file's album, artist and title (an empty text
    // gives the file's own back). They are no tags: Save never writes them.
    virtual HRESULT put_FirstTermHint(BSTR text) = 0;  // 9
    virtual HRESULT put_ArtistHint(BSTR text) = 0;     // 10
    virtual HRESULT get_Title(BSTR* text) = 0;         // 11
    virtual HRESULT put_Title(BSTR text) = 0;          // 12
    virtual HRESULT put_TitleHint(BSTR text) = 0;      // 13
    TALMO_IDENTIFY_RESERVED(14)
    TALMO_IDENTIFY_RESERVED(15)
    TALMO_IDENTIFY_RESERVED(16)
    virtual HRESULT get_Comment(BSTR* text) = 0;  // 17
    virtual HRESULT put_Comment(BSTR text) = 0;   // 18
    TALMO_IDENTIFY_RESERVED(19)
    TALMO_IDENTIFY_RESERVED(20)
    TALMO_IDENTIFY_RESERVED(21)
    TALMO_IDENTIFY_RESERVED(22)
    virtual HRESULT get_Artist(BSTR* text) = 0;  // 23
    virtual HRESULT put_Artist(BSTR text) = 0;   // 24
    TALMO_IDENTIFY_RESERVED(25)
    TALMO_IDENTIFY_RESERVED(26)
    virtual HRESULT get_Track(BSTR* text) = 0;  // 27
    virtual HRESULT put_Track(BSTR text) = 0;   // 28
    virtual HRESULT get_Year(BSTR* text) = 0;   // 29
    virtual HRESULT put_Year(BSTR text) = 0;    // 30
    virtual HRESULT get_Genre(BSTR* text) = 0;  // 31
    virtual HRESULT put_Genre(BSTR text) = 0;   // 32
    // The recording's identifier: in MP3 the UFID frame of kUniqueFileIdOwner, in WMA the
    // attribute "GN/UniqueFileIdentifier".
    virtual HRESULT get_UniqueFileId(BSTR* text) = 0;  // 33
    virtual HRESULT put_UniqueFileId(BSTR text) = 0;   // 34
    // Both empty every text of the object, as if each had been put empty: the file changes only
    // at Save, which then removes what was not put again.
    virtual HRESULT RemoveTags() = 0;                // 35
    virtual HRESULT RemoveAllTags() = 0;             // 36
    virtual HRESULT Open(BSTR path, LONG mode) = 0;  // 37
    // The same as Open, by the name the recognition dialogs use.
    virtual HRESULT Load(BSTR path, LONG mode) = 0;  // 38
    virtual HRESULT Save(BSTR path) = 0;             // 39
    // Nothing to prepare: the texts are read at Open.
    virtual HRESULT Prepare40() = 0;  // 40
    virtual HRESULT Prepare41() = 0;  // 41

  protected:
    ~IMusicTagObject() = default;
};
TALMO_DECLARE_IID(IMusicTagObject, "{0306D2A8-B7E2-4EA2-ADC6-78F80D65B1E2}")

TALMO_DEFINE_GUID(CLSID_MusicTagMaker, "{5C1E0A8E-7B2D-4F0C-9E57-2D4A8B3C6E10}");

// Makes the tag of a recognised album's track: an MP3 tag object, not loaded from any file,
// whose eight texts are filled from the track and the disc and count as put, so that Save
// writes them all (the file's other frames stay).
struct IMusicTagMaker : IDispatch {
    // Title, artist (the track's, else the disc's), album, genre, year (the track's, else the
    // disc's), an empty comment, the track number as "%02d" and the recording's identifier.
    // E_INVALIDARG for a number outside the disc's tracks or a disc not of this service.
    virtual HRESULT MakeTag(IIdentifyDisc* disc, LONG track, IMusicTagObject** tag) = 0;  // 7

  protected:
    ~IMusicTagMaker() = default;
};
TALMO_DECLARE_IID(IMusicTagMaker, "{5C1E0A8F-7B2D-4F0C-9E57-2D4A8B3C6E10}")
