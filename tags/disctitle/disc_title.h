// The CD database tag server (DiscTitleTagger): its interfaces, event and class identifiers.
//
// A client sets a drive letter, asks for the disc information and reads the track items:
//
//   tagger->setCDDriveLetter('E');          // 'A'-'Z' only
//   tagger->requestCDDBInfo();              // loads the CD ripper plug-in and reads the disc
//   tagger->readMultipleMetaData(&items);   // the items; the plug-in is unloaded again
//   tagger->CDDBInfoFetched();              // fires onCDDBInfoDone to every sink
//
// readMultipleTrackData does the loading, reading and unloading in one call. The items come as a
// VARIANT of type VT_ARRAY|VT_VARIANT: a one-dimensional SAFEARRAY (lower bound 0, one element
// per audio track) whose elements are VT_DISPATCH pointers to ICDDBMusicItem6_CE001 objects with
// title "Track01", path "E:\Track01.cda", volume "E:", the track's length in seconds, its size
// (seconds x 176400), source type 3 and file media type 7. The caller owns array and items.
//
// The plug-in is the library named by Plugins\CDRipper\<Current>\Module below the component
// registry root (see "cdrip/ripper_plugin.h"); only libraries inside the installation load.
#pragma once

#include "win/com.h"
#include "win/comserver.h"

struct IDiscTitleTagger6_CE001 : IDispatch {
    virtual HRESULT readMultipleMetaData(VARIANT* musicItem) = 0;
    virtual HRESULT writeMultipleMetaData() = 0;
    virtual HRESULT registerCDDB(LONG bReg, INT* regValue) = 0;
    virtual HRESULT setCDDriveLetter(INT driveLetter) = 0;
    virtual HRESULT deleteCDDB() = 0;
    virtual HRESULT readMultipleTrackData(VARIANT* musicItem) = 0;
    virtual HRESULT requestCDDBInfo() = 0;
    virtual HRESULT CDDBInfoFetched() = 0;

  protected:
    ~IDiscTitleTagger6_CE001() = default;
};
TALMO_DECLARE_IID(IDiscTitleTagger6_CE001, "{662DC2F2-B5E8-47E5-84A1-6C5F896EE5A8}")
TALMO_DISPATCH_TABLE(
    IDiscTitleTagger6_CE001,
    talmo::com::method<&IDiscTitleTagger6_CE001::readMultipleMetaData>(1, u"readMultipleMetaData"),
    talmo::com::method<&IDiscTitleTagger6_CE001::writeMultipleMetaData>(2,
                                                                        u"writeMultipleMetaData"),
    talmo::com::method<&IDiscTitleTagger6_CE001::registerCDDB>(3, u"registerCDDB"),
    talmo::com::method<&IDiscTitleTagger6_CE001::setCDDriveLetter>(4, u"setCDDriveLetter"),
    talmo::com::method<&IDiscTitleTagger6_CE001::deleteCDDB>(5, u"deleteCDDB"),
    talmo::com::method<&IDiscTitleTagger6_CE001::readMultipleTrackData>(6,
                                                                        u"readMultipleTrackData"),
    talmo::com::method<&IDiscTitleTagger6_CE001::requestCDDBInfo>(7, u"requestCDDBInfo"),
    talmo::com::method<&IDiscTitleTagger6_CE001::CDDBInfoFetched>(8, u"CDDBInfoFetched"))

// One track: properties with a getter and a setter each, in DISPID order (1-20).
struct ICDDBMusicItem6_CE001 : IDispatch {
    virtual HRESULT get_year(LONG* pVal) = 0;
    virtual HRESULT put_year(LONG newVal) = 0;
    virtual HRESULT get_track(LONG* pVal) = 0;
    virtual HRESULT put_track(LONG newVal) = 0;
    virtual HRESULT get_time(LONG* pVal) = 0;
    virtual HRESULT put_time(LONG newVal) = 0;
    virtual HRESULT get_bitrate(LONG* pVal) = 0;
    virtual HRESULT put_bitrate(LONG newVal) = 0;
    virtual HRESULT get_samplerate(LONG* pVal) = 0;
    virtual HRESULT put_samplerate(LONG newVal) = 0;
    virtual HRESULT get_channels(LONG* pVal) = 0;
    virtual HRESULT put_channels(LONG newVal) = 0;
    virtual HRESULT get_filesize(LONG* pVal) = 0;
    virtual HRESULT put_filesize(LONG newVal) = 0;
    virtual HRESULT get_sourcetype(LONG* pVal) = 0;
    virtual HRESULT put_sourcetype(LONG newVal) = 0;
    virtual HRESULT get_fileMediaType(LONG* pVal) = 0;
    virtual HRESULT put_fileMediaType(LONG newVal) = 0;
    virtual HRESULT get_sampleSize(LONG* pVal) = 0;
    virtual HRESULT put_sampleSize(LONG newVal) = 0;
    virtual HRESULT get_codecType(LONG* pVal) = 0;
    virtual HRESULT put_codecType(LONG newVal) = 0;
    virtual HRESULT get_variableBitRate(LONG* pVal) = 0;
    virtual HRESULT put_variableBitRate(LONG newVal) = 0;
    virtual HRESULT get_filePath(BSTR* pVal) = 0;
    virtual HRESULT put_filePath(BSTR newVal) = 0;
    virtual HRESULT get_title(BSTR* pVal) = 0;
    virtual HRESULT put_title(BSTR newVal) = 0;
    virtual HRESULT get_album(BSTR* pVal) = 0;
    virtual HRESULT put_album(BSTR newVal) = 0;
    virtual HRESULT get_artist(BSTR* pVal) = 0;
    virtual HRESULT put_artist(BSTR newVal) = 0;
    virtual HRESULT get_genre(BSTR* pVal) = 0;
    virtual HRESULT put_genre(BSTR newVal) = 0;
    virtual HRESULT get_credits(BSTR* pVal) = 0;
    virtual HRESULT put_credits(BSTR newVal) = 0;
    virtual HRESULT get_notes(BSTR* pVal) = 0;
    virtual HRESULT put_notes(BSTR newVal) = 0;
    virtual HRESULT get_fileVolume(BSTR* pVal) = 0;
    virtual HRESULT put_fileVolume(BSTR newVal) = 0;

  protected:
    ~ICDDBMusicItem6_CE001() = default;
};
TALMO_DECLARE_IID(ICDDBMusicItem6_CE001, "{FF68A919-2246-4226-A456-1C15892DD23F}")

#define TALMO_CDDB_PROPERTY(id, name)                                       \
    talmo::com::propGet<&ICDDBMusicItem6_CE001::get_##name>(id, u## #name), \
        talmo::com::propPut<&ICDDBMusicItem6_CE001::put_##name>(id, u## #name)
TALMO_DISPATCH_TABLE(ICDDBMusicItem6_CE001, TALMO_CDDB_PROPERTY(1, year),
                     TALMO_CDDB_PROPERTY(2, track), TALMO_CDDB_PROPERTY(3, time),
                     TALMO_CDDB_PROPERTY(4, bitrate), TALMO_CDDB_PROPERTY(5, samplerate),
                     TALMO_CDDB_PROPERTY(6, channels), TALMO_CDDB_PROPERTY(7, filesize),
                     TALMO_CDDB_PROPERTY(8, sourcetype), TALMO_CDDB_PROPERTY(9, fileMediaType),
                     TALMO_CDDB_PROPERTY(10, sampleSize), TALMO_CDDB_PROPERTY(11, codecType),
                     TALMO_CDDB_PROPERTY(12, variableBitRate), TALMO_CDDB_PROPERTY(13, filePath),
                     TALMO_CDDB_PROPERTY(14, title), TALMO_CDDB_PROPERTY(15, album),
                     TALMO_CDDB_PROPERTY(16, artist), TALMO_CDDB_PROPERTY(17, genre),
                     TALMO_CDDB_PROPERTY(18, credits), TALMO_CDDB_PROPERTY(19, notes),
                     TALMO_CDDB_PROPERTY(20, fileVolume))
#undef TALMO_CDDB_PROPERTY

// The event: onCDDBInfoDone, DISPID 1, no arguments.
TALMO_DEFINE_GUID(DIID__IDiscTitleTaggerEvents6_CE001, "{5DBC48CD-0770-44B0-BD74-CCA1D0C1AE7C}");
inline constexpr DISPID DISPID_onCDDBInfoDone = 1;

TALMO_DEFINE_GUID(CLSID_DiscTitleTagger6_CE001, "{0601139B-4CD0-4A70-AC3D-9FDAA28FAF8C}");
TALMO_DEFINE_GUID(CLSID_CDDBMusicItem6_CE001, "{2758C050-EA90-4F4A-886C-95BF08E1FBC7}");
TALMO_DEFINE_GUID(LIBID_DiscTitleTagger, "{F0E847DC-3FD9-423E-A180-D108404DEED6}");
