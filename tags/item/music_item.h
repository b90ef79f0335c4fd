// The music item and the tag-server contract shared by the file tag servers (MP3, WMA, WAV) and
// their callers (content manager, device managers, media device service provider).
//
// A music item is a VARIANT of type VT_ARRAY|VT_VARIANT: a one-dimensional SAFEARRAY with lower
// bound 0 whose elements sit at the fixed positions of MusicItem::Position. The MP3 server fills
// 27 positions (0-26), the WMA and WAV servers 26 (0-25); a consumer that reads `lyrics` checks
// the upper bound first. Callers of writeMetaData pass 20 positions (0-19): texts at 6-9 and
// 11-13 (VT_BSTR), year and track at 10 and 19 (VT_UI4), everything else VT_EMPTY; the server
// takes over the array and destroys it, whatever the outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "win/com.h"
#include "win/comserver.h"

// ---- the contract ------------------------------------------------------------------------------

struct IMetaDataRW6_CE001 : IDispatch {
    // Reads the file's tags into a new music item (the caller frees it with VariantClear). On
    // failure *pMusicItem is left untouched. `source` may be a plain zero-terminated string.
    virtual HRESULT readMetaData(BSTR source, VARIANT* pMusicItem) = 0;
    // Writes the item's tag positions into the file. The item's array belongs to the server
    // from the call on.
    virtual HRESULT writeMetaData(BSTR dest, VARIANT pMusicItem) = 0;

  protected:
    ~IMetaDataRW6_CE001() = default;
};
TALMO_DECLARE_IID(IMetaDataRW6_CE001, "{01EC5F17-CAE0-4D2E-81D0-4029D08841B2}")
TALMO_DISPATCH_TABLE(IMetaDataRW6_CE001,
                     talmo::com::method<&IMetaDataRW6_CE001::readMetaData>(1, u"readMetaData"),
                     talmo::com::method<&IMetaDataRW6_CE001::writeMetaData>(2, u"writeMetaData"))

// The servers' default interfaces: what a caller queries (the servers do not answer the
// identifier of IMetaDataRW6_CE001 itself).
struct IPCId3Tagger6_CE001 : IMetaDataRW6_CE001 {
  protected:
    ~IPCId3Tagger6_CE001() = default;
};
TALMO_DECLARE_IID(IPCId3Tagger6_CE001, "{237D7B88-1CCF-46C5-8451-A73E62209065}")
TALMO_DISPATCH_TABLE_OF_BASE(IPCId3Tagger6_CE001, IMetaDataRW6_CE001)

struct IPCAsfTagger6_CE001 : IMetaDataRW6_CE001 {
  protected:
    ~IPCAsfTagger6_CE001() = default;
};
TALMO_DECLARE_IID(IPCAsfTagger6_CE001, "{10DBA280-AB10-4C48-AC9D-86A58234DD6D}")
TALMO_DISPATCH_TABLE_OF_BASE(IPCAsfTagger6_CE001, IMetaDataRW6_CE001)

struct IPCRiffTagger6_CE001 : IMetaDataRW6_CE001 {
  protected:
    ~IPCRiffTagger6_CE001() = default;
};
TALMO_DECLARE_IID(IPCRiffTagger6_CE001, "{BAA18845-4CB0-4627-983D-D434416056A3}")
TALMO_DISPATCH_TABLE_OF_BASE(IPCRiffTagger6_CE001, IMetaDataRW6_CE001)

// Coclasses, event dispinterfaces (they carry no events) and type library identifiers.
TALMO_DEFINE_GUID(CLSID_Id3Tagger6_CE001, "{D34A9174-5250-44B1-8FED-5943F7149C63}");
TALMO_DEFINE_GUID(DIID__IPCId3TaggerEvents6_CE001, "{A116D1D5-9E66-48F9-94B9-1C96C528C066}");
TALMO_DEFINE_GUID(LIBID_Id3Tagger, "{A4E5450D-B1FC-4C0A-90DE-C893DB407BD4}");
TALMO_DEFINE_GUID(CLSID_PCAsfTagger6_CE001, "{6CDF9450-6F76-4DB6-BB77-A4E31C138CDA}");
TALMO_DEFINE_GUID(DIID__IPCAsfTaggerEvents6_CE001, "{B140F2DE-D109-49D0-BB84-634A3ACD3CDF}");
TALMO_DEFINE_GUID(LIBID_AsfTagger, "{FB34861A-FD28-42A2-B224-4BF608ACCC42}");
TALMO_DEFINE_GUID(CLSID_PCRiffTagger6_CE001, "{5B01DA65-F16B-4946-876F-903257E85E54}");
TALMO_DEFINE_GUID(DIID__IPCRiffTaggerEvents6_CE001, "{1A92CC10-3C0A-469C-8A91-EC7CA45B19E4}");
TALMO_DEFINE_GUID(LIBID_RiffTagger, "{1A71CBF3-D2DD-4313-8307-110D6AD26F8D}");

namespace talmo::tags {

// ---- positions ---------------------------------------------------------------------------------

namespace MusicItem {
enum Position : LONG {
    bitrate = 0,             // UI4, bits per second
    samplerate = 1,          // UI4, Hz
    channels = 2,            // UI4
    duration = 3,            // UI4, whole seconds
    fileSize = 4,            // I4 (MP3) or UI4; WAV: size less 44
    fileVolume = 5,          // BSTR, drive part of the path ("C:"; empty for a UNC path)
    artist = 6,              // BSTR
    album = 7,               // BSTR
    genre = 8,               // BSTR
    title = 9,               // BSTR
    year = 10,               // UI4, 0 when absent
    comments = 11,           // BSTR
    credits = 12,            // BSTR
    notes = 13,              // BSTR
    filePath = 14,           // BSTR, a copy of the source path
    reserved15 = 15,         // UI4, 0
    variableBitRate = 16,    // UI4
    sampleSize = 17,         // UI4, bits per sample
    drm = 18,                // BSTR, "TRUE" or "FALSE"
    track = 19,              // UI4, 0 when absent
    contentSourceFlag = 20,  // I4 (XSRC)
    protectedValue = 21,     // I4 (WMA: UI4)
    du1 = 22,                // I4, device tag "@DU1"
    du2 = 23,                // BSTR, device tag "@DU2"
    prid = 24,               // BSTR, device tag "PRID"
    coid = 25,               // I4, device tag "COID"
    lyrics = 26,             // BSTR, MP3 only
};
inline constexpr LONG kMp3Count = 27;    // elements of an MP3 server's item
inline constexpr LONG kCount = 26;       // elements of a WMA or WAV server's item
inline constexpr LONG kWriteCount = 20;  // elements of a write item
}  // namespace MusicItem

// Builds a music item: every element starts VT_EMPTY; the setters store one element.
class MusicItemBuilder {
  public:
    explicit MusicItemBuilder(LONG count);
    ~MusicItemBuilder();
    MusicItemBuilder(const MusicItemBuilder&) = delete;
    MusicItemBuilder& operator=(const MusicItemBuilder&) = delete;

    bool valid() const { return array_ != nullptr; }
    void setUI4(LONG position, ULONG value);
    void setI4(LONG position, LONG value);
    // Always an allocated BSTR, empty for an empty text (never VT_EMPTY).
    void setText(LONG position, std::u16string_view text);
    // Hands the array to `out` (type VT_ARRAY|VT_VARIANT); the builder is empty afterwards.
    HRESULT detach(VARIANT* out);

  private:
    SAFEARRAY* array_ = nullptr;
    VARIANT* data_ = nullptr;
    LONG count_ = 0;
};

// The values of a write item, as a server reads them: a text is present when its position holds
// a BSTR (a null BSTR counts as absent); year and track are 0 when absent.
struct WriteValues {
    std::optional<std::u16string> artist, album, genre, title, comments, credits, notes;
    ULONG year = 0;
    ULONG track = 0;
};

enum class WriteItemResult {
    ok,
    notAnArray,  // the VARIANT lacks VT_ARRAY: nothing to destroy
    invalid,     // an array, but not a write item (element type, dimensions, size, a value's type)
};

// Reads a write item, checking the VARIANT type, the array's shape and each value's type: texts
// must be VT_BSTR or VT_EMPTY/VT_NULL, numbers an integer type or VT_EMPTY. The array is
// destroyed afterwards whenever there is one (the server owns it from the call on).
WriteItemResult takeWriteItem(VARIANT& item, WriteValues& values);

// The drive part of a path as _wsplitpath gives it: "C:" for "C:\a\b.mp3", empty for a UNC path
// or a path without a drive.
std::u16string drivePart(std::u16string_view path);

// ---- installation
// --------------------------------------------------------------------------------

// The DllInstall of the file tag servers: runs the installation script `scriptName` found beside
// the module through the registrar, with the replacements module (the module's full path),
// company and product (the command line "company;product", split at its first ';') and folder
// (the module's folder with its trailing backslash). E_INVALIDARG for a missing command line or
// script name, E_FAIL for a command line without ';' (nothing registered), the registrar's
// failure when it cannot be created or the script fails, else S_OK. COM is initialised for the
// call and uninitialised again only as often as this function initialised it.
HRESULT installTagServer(com::ModuleBase& module, BOOL install, LPCWSTR cmdLine,
                         LPCWSTR scriptName);

// ---- the client side
// -----------------------------------------------------------------------------

// Finds the tag server of a file by its extension (the registration below the component
// registry root, see PCRegistryUtils::getMetaDataRWPlugin) and creates it in process: the
// ProgID's class, queried for the registered interface identifier. S_OK with the server in
// `server`; a failure when the file has no tag server or it cannot be created.
HRESULT createTagServer(std::u16string_view filePath, com::ComPtr<IMetaDataRW6_CE001>& server);

}  // namespace talmo::tags
