// Windows Media format services: the metadata editor with its header attributes, and the reader
// as far as its output format (libtalmo_asf).
//
// The editor (WMCreateEditor -> IWMMetadataEditor, QueryInterface -> IWMHeaderInfo, or
// IWMHeaderInfo3 for attributes by index and their deletion) reads and
// writes the descriptive attributes of an ASF file (.wma, .wmv, .asf) by name, with their types:
//
//   IWMMetadataEditor* editor;  WMCreateEditor(&editor);
//   editor->Open(u"E:\\Music\\a.wma");             // Windows-form path through the drive table
//   IWMHeaderInfo* info;  editor->QueryInterface(IID_IWMHeaderInfo, (void**)&info);
//   WORD stream = 0, length = sizeof buffer;  WMT_ATTR_DATATYPE type;
//   info->GetAttributeByName(&stream, g_wszWMTitle, &type, buffer, &length);
//   info->SetAttribute(0, g_wszWMAlbumTitle, WMT_TYPE_STRING, (const BYTE*)u"Album", 12);
//   editor->Flush();                               // saves and closes
//   info->Release();  editor->Release();
//
// Values travel as bytes in the layout of their type, little-endian:
//   WMT_TYPE_DWORD 4 bytes, WMT_TYPE_QWORD 8, WMT_TYPE_WORD 2, WMT_TYPE_BOOL 4 (a BOOL),
//   WMT_TYPE_GUID 16, WMT_TYPE_BINARY any, WMT_TYPE_STRING UTF-16 with its terminating zero (the
//   length counts the terminator: (characters + 1) * 2).
// Reading: a null value pointer asks for the length; a buffer shorter than the value answers
// ASF_E_BUFFERTOOSMALL with the needed length stored; a missing attribute answers ASF_E_NOTFOUND.
// Attributes of the whole file live on stream 0; stream numbers 1-127 address one stream.
// "Title", "Author", "Copyright", "Description" and "Rating" are the file's content description
// (strings, stream 0). Four read-only attributes come from the header itself: "Duration"
// (QWORD, 100-nanosecond units of playing time, without the preroll), "Bitrate" (DWORD, bits per
// second, as whole kilobits from the stream records), "Is_Protected" (BOOL, the header holds
// content encryption) and "Seekable" (BOOL, the file properties' seekable flag); Duration and
// Bitrate are absent when the header does not say them, Seekable without file properties.
//
// Writes: SetAttribute replaces every value of that name on that stream with the one given; the
// changes stay in memory until Flush, which writes them into a new file beside the original and
// renames it over the original (the original is never rewritten in place, and a failed Flush
// leaves it untouched), then closes the editor. Close drops unsaved changes. Only the names that
// were set are rewritten: changes another program made to other attributes since Open survive.
// A file that cannot be written (no write permission, a read-only volume) fails the Flush with
// E_ACCESSDENIED.
//
// The reader (WMCreateReader -> IWMReader) serves the output format query: Open reports
// WMT_OPENED through IWMStatusCallback::OnStatus on a thread of the reader's own, with the open's
// HRESULT; then GetOutputProps(n) describes output n (one output per audio stream) as the PCM it
// decodes to: 16-bit samples at the stream's sampling rate and channel count (a WAVEFORMATEX
// format block). The reader does not deliver samples (Start answers E_NOTIMPL). Close waits for
// the open to end (it is cancelled promptly) and reports WMT_CLOSED on the caller's thread.
//
// Every object may be called from any thread; each guards its own state.
#pragma once

#include <cstdint>
#include <string>

#include "win/com.h"
#include "win/mmreg.h"

using QWORD = std::uint64_t;

enum WMT_ATTR_DATATYPE {
    WMT_TYPE_DWORD = 0,
    WMT_TYPE_STRING = 1,
    WMT_TYPE_BINARY = 2,
    WMT_TYPE_BOOL = 3,
    WMT_TYPE_QWORD = 4,
    WMT_TYPE_WORD = 5,
    WMT_TYPE_GUID = 6,
};

// Status notifications of the reader (the ones this reader sends: WMT_OPENED, WMT_CLOSED).
enum WMT_STATUS {
    WMT_ERROR = 0,
    WMT_OPENED = 1,
    WMT_BUFFERING_START = 2,
    WMT_BUFFERING_STOP = 3,
    WMT_EOF = 4,
    WMT_END_OF_FILE = 4,
    WMT_END_OF_SEGMENT = 5,
    WMT_END_OF_STREAMING = 6,
    WMT_LOCATING = 7,
    WMT_CONNECTING = 8,
    WMT_NO_RIGHTS = 9,
    WMT_MISSING_CODEC = 10,
    WMT_STARTED = 11,
    WMT_STOPPED = 12,
    WMT_CLOSED = 13,
};

// HRESULTs of the format services.
#define NS_E_FILE_NOT_FOUND (static_cast<HRESULT>(0xC00D001Au))
#define NS_E_FILE_OPEN_FAILED (static_cast<HRESULT>(0xC00D001Du))
#define ASF_E_BUFFERTOOSMALL (static_cast<HRESULT>(0xC00D07D1u))
#define ASF_E_INVALIDHEADER (static_cast<HRESULT>(0xC00D07E2u))
#define ASF_E_NOTFOUND (static_cast<HRESULT>(0xC00D07F0u))

// Attribute names.
inline constexpr const char16_t* g_wszWMDuration = u"Duration";
inline constexpr const char16_t* g_wszWMBitrate = u"Bitrate";
inline constexpr const char16_t* g_wszWMProtected = u"Is_Protected";
inline constexpr const char16_t* g_wszWMSeekable = u"Seekable";
inline constexpr const char16_t* g_wszWMTitle = u"Title";
inline constexpr const char16_t* g_wszWMAuthor = u"Author";
inline constexpr const char16_t* g_wszWMCopyright = u"Copyright";
inline constexpr const char16_t* g_wszWMDescription = u"Description";
inline constexpr const char16_t* g_wszWMRating = u"Rating";
inline constexpr const char16_t* g_wszWMAlbumTitle = u"WM/AlbumTitle";
inline constexpr const char16_t* g_wszWMAlbumArtist = u"WM/AlbumArtist";
inline constexpr const char16_t* g_wszWMGenre = u"WM/Genre";
inline constexpr const char16_t* g_wszWMYear = u"WM/Year";
inline constexpr const char16_t* g_wszWMTrackNumber = u"WM/TrackNumber";
inline constexpr const char16_t* g_wszWMTrack = u"WM/Track";
inline constexpr const char16_t* g_wszWMComposer = u"WM/Composer";
inline constexpr const char16_t* g_wszWMLyrics = u"WM/Lyrics";

// A media type: the format block follows the structure in the same buffer (pbFormat points at it).
struct WM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;
};

TALMO_DEFINE_GUID(WMMEDIATYPE_Audio, "{73647561-0000-0010-8000-00AA00389B71}");
TALMO_DEFINE_GUID(WMMEDIASUBTYPE_PCM, "{00000001-0000-0010-8000-00AA00389B71}");
TALMO_DEFINE_GUID(WMFORMAT_WaveFormatEx, "{05589F81-C356-11CE-BF01-00AA0055595A}");

// ---- The metadata editor -----------------------------------------------------------------------

struct IWMMetadataEditor : IUnknown {
    // Reads the file's header. NS_E_FILE_NOT_FOUND, NS_E_FILE_OPEN_FAILED (unreadable),
    // ASF_E_INVALIDHEADER (not an ASF file, or a damaged header), E_UNEXPECTED when already open.
    virtual HRESULT Open(const WCHAR* pwszFilename) = 0;
    // Closes without saving. E_UNEXPECTED when not open.
    virtual HRESULT Close() = 0;
    // Saves the changes (see above) and closes. E_UNEXPECTED when not open.
    virtual HRESULT Flush() = 0;

  protected:
    ~IWMMetadataEditor() = default;
};
TALMO_DECLARE_IID(IWMMetadataEditor, "{96406BD9-2B2B-11D3-B36B-00C04F6108FF}")

struct IWMHeaderInfo : IUnknown {
    // The number of attributes of a stream (0: the file's).
    virtual HRESULT GetAttributeCount(WORD wStreamNum, WORD* pcAttributes) = 0;
    // Attribute wIndex of stream *pwStreamNum: name (a null buffer asks for the length in
    // characters with the terminator), type and value (as GetAttributeByName).
    virtual HRESULT GetAttributeByIndex(WORD wIndex, WORD* pwStreamNum, WCHAR* pwszName,
                                        WORD* pcchNameLen, WMT_ATTR_DATATYPE* pType, BYTE* pValue,
                                        WORD* pcbLength) = 0;
    // The first value of the name on stream *pwStreamNum. *pcbLength: the buffer's size in, the
    // value's length out.
    virtual HRESULT GetAttributeByName(WORD* pwStreamNum, LPCWSTR pszName, WMT_ATTR_DATATYPE* pType,
                                       BYTE* pValue, WORD* pcbLength) = 0;
    // E_INVALIDARG for a value whose length does not fit its type (or a content description name
    // given another type than a string), E_ACCESSDENIED for the header's own attributes.
    virtual HRESULT SetAttribute(WORD wStreamNum, LPCWSTR pszName, WMT_ATTR_DATATYPE Type,
                                 const BYTE* pValue, WORD cbLength) = 0;
    // Markers and scripts: files are reported without any; adding answers E_NOTIMPL.
    virtual HRESULT GetMarkerCount(WORD* pcMarkers) = 0;
    virtual HRESULT GetMarker(WORD wIndex, WCHAR* pwszMarkerName, WORD* pcchMarkerNameLen,
                              QWORD* pcnsMarkerTime) = 0;
    virtual HRESULT AddMarker(LPCWSTR pwszMarkerName, QWORD cnsMarkerTime) = 0;
    virtual HRESULT RemoveMarker(WORD wIndex) = 0;
    virtual HRESULT GetScriptCount(WORD* pcScripts) = 0;
    virtual HRESULT GetScript(WORD wIndex, WCHAR* pwszType, WORD* pcchTypeLen, WCHAR* pwszCommand,
                              WORD* pcchCommandLen, QWORD* pcnsScriptTime) = 0;
    virtual HRESULT AddScript(LPCWSTR pwszType, LPCWSTR pwszCommand, QWORD cnsScriptTime) = 0;
    virtual HRESULT RemoveScript(WORD wIndex) = 0;

  protected:
    ~IWMHeaderInfo() = default;
};
TALMO_DECLARE_IID(IWMHeaderInfo, "{96406BDA-2B2B-11D3-B36B-00C04F6108FF}")

// Codec descriptions: files are reported without any.
struct IWMHeaderInfo2 : IWMHeaderInfo {
    virtual HRESULT GetCodecInfoCount(DWORD* pcCodecInfos) = 0;
    virtual HRESULT GetCodecInfo(DWORD wIndex, WORD* pcchName, WCHAR* pwszName,
                                 WORD* pcchDescription, WCHAR* pwszDescription, WORD* pCodecType,
                                 WORD* pcbCodecInfo, BYTE* pbCodecInfo) = 0;

  protected:
    ~IWMHeaderInfo2() = default;
};
TALMO_DECLARE_IID(IWMHeaderInfo2, "{15CF9781-454E-482E-B393-85FAE487A810}")

// Attributes by index, several values of one name among them. Indexes are those of
// GetAttributeByIndex on the same stream (0xFFFF in GetAttributeCountEx/GetAttributeIndices: every
// stream); they change when an attribute is added or deleted. Language indexes are accepted and
// kept as they are. Like SetAttribute, the changes stay in memory until Flush.
struct IWMHeaderInfo3 : IWMHeaderInfo2 {
    virtual HRESULT GetAttributeCountEx(WORD wStreamNum, WORD* pcAttributes) = 0;
    // The indexes of the values named pwszName (all with a null name); pwLangIndex is ignored.
    // A null pwIndices asks for the count.
    virtual HRESULT GetAttributeIndices(WORD wStreamNum, LPCWSTR pwszName, WORD* pwLangIndex,
                                        WORD* pwIndices, WORD* pwCount) = 0;
    virtual HRESULT GetAttributeByIndexEx(WORD wStreamNum, WORD wIndex, LPWSTR pwszName,
                                          WORD* pwNameLen, WMT_ATTR_DATATYPE* pType,
                                          WORD* pwLangIndex, BYTE* pValue,
                                          DWORD* pdwDataLength) = 0;
    // Not offered by this editor (E_NOTIMPL): SetAttribute replaces values.
    virtual HRESULT ModifyAttribute(WORD wStreamNum, WORD wIndex, WMT_ATTR_DATATYPE Type,
                                    WORD wLangIndex, const BYTE* pValue, DWORD dwLength) = 0;
    // Not offered by this editor (E_NOTIMPL).
    virtual HRESULT AddAttribute(WORD wStreamNum, LPCWSTR pszName, WORD* pwIndex,
                                 WMT_ATTR_DATATYPE Type, WORD wLangIndex, const BYTE* pValue,
                                 DWORD dwLength) = 0;
    // Removes value wIndex of the stream. A content description field ("Title", "Author", ...)
    // becomes empty. E_INVALIDARG for an index beyond the stream's attributes, E_ACCESSDENIED
    // for the header's own attributes.
    virtual HRESULT DeleteAttribute(WORD wStreamNum, WORD wIndex) = 0;
    virtual HRESULT AddCodecInfo(LPCWSTR pwszName, LPCWSTR pwszDescription, WORD codecType,
                                 WORD cbCodecInfo, const BYTE* pbCodecInfo) = 0;  // E_NOTIMPL

  protected:
    ~IWMHeaderInfo3() = default;
};
TALMO_DECLARE_IID(IWMHeaderInfo3, "{15CC68E3-27CC-4ECD-B222-3F5D02D80BD5}")

// ---- The reader --------------------------------------------------------------------------------

struct INSSBuffer;  // samples are never delivered by this reader

struct IWMStatusCallback : IUnknown {
    virtual HRESULT OnStatus(WMT_STATUS Status, HRESULT hr, WMT_ATTR_DATATYPE dwType, BYTE* pValue,
                             void* pvContext) = 0;

  protected:
    ~IWMStatusCallback() = default;
};
TALMO_DECLARE_IID(IWMStatusCallback, "{6D7CDC70-9888-11D3-8EDC-00C04F6109CF}")

struct IWMReaderCallback : IWMStatusCallback {
    virtual HRESULT OnSample(DWORD dwOutputNum, QWORD cnsSampleTime, QWORD cnsSampleDuration,
                             DWORD dwFlags, INSSBuffer* pSample, void* pvContext) = 0;

  protected:
    ~IWMReaderCallback() = default;
};
TALMO_DECLARE_IID(IWMReaderCallback, "{96406BD8-2B2B-11D3-B36B-00C04F6108FF}")

struct IWMMediaProps : IUnknown {
    virtual HRESULT GetType(GUID* pguidType) = 0;
    // A null pType asks for the size; a short buffer answers ASF_E_BUFFERTOOSMALL.
    virtual HRESULT GetMediaType(WM_MEDIA_TYPE* pType, DWORD* pcbType) = 0;
    virtual HRESULT SetMediaType(WM_MEDIA_TYPE* pType) = 0;  // E_NOTIMPL

  protected:
    ~IWMMediaProps() = default;
};
TALMO_DECLARE_IID(IWMMediaProps, "{96406BCE-2B2B-11D3-B36B-00C04F6108FF}")

struct IWMOutputMediaProps : IWMMediaProps {
    virtual HRESULT GetStreamGroupName(WCHAR* pwszName, WORD* pcchName) = 0;
    virtual HRESULT GetConnectionName(WCHAR* pwszName, WORD* pcchName) = 0;

  protected:
    ~IWMOutputMediaProps() = default;
};
TALMO_DECLARE_IID(IWMOutputMediaProps, "{96406BD7-2B2B-11D3-B36B-00C04F6108FF}")

struct IWMReader : IUnknown {
    // Starts opening; S_OK, then WMT_OPENED with the open's HRESULT on the reader's thread.
    // E_INVALIDARG without a path or callback, E_UNEXPECTED when already open.
    virtual HRESULT Open(const WCHAR* pwszURL, IWMReaderCallback* pCallback, void* pvContext) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT GetOutputCount(DWORD* pcOutputs) = 0;
    virtual HRESULT GetOutputProps(DWORD dwOutputNum, IWMOutputMediaProps** ppOutput) = 0;
    virtual HRESULT SetOutputProps(DWORD dwOutputNum, IWMOutputMediaProps* pOutput) = 0;
    virtual HRESULT GetOutputFormatCount(DWORD dwOutputNumber, DWORD* pcFormats) = 0;
    virtual HRESULT GetOutputFormat(DWORD dwOutputNumber, DWORD dwFormatNumber,
                                    IWMOutputMediaProps** ppProps) = 0;
    virtual HRESULT Start(QWORD cnsStart, QWORD cnsDuration, float fRate, void* pvContext) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Resume() = 0;

  protected:
    ~IWMReader() = default;
};
TALMO_DECLARE_IID(IWMReader, "{96406BD6-2B2B-11D3-B36B-00C04F6108FF}")

extern "C" {
TALMO_API HRESULT WMCreateEditor(IWMMetadataEditor** ppEditor);
// pUnkCert and dwRights are accepted and ignored.
TALMO_API HRESULT WMCreateReader(IUnknown* pUnkCert, DWORD dwRights, IWMReader** ppReader);
}

namespace talmo::asf {

// An editor over a file's bytes held in memory (tests, fuzzing): the editor is open on them, as
// after Open; Flush answers E_NOTIMPL.
TALMO_API HRESULT createEditorOnMemory(const void* data, std::size_t size,
                                       IWMMetadataEditor** ppEditor);

}  // namespace talmo::asf
