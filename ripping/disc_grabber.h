// DiscGrabber's COM surface: the control CDRiping with its dual interface ICDRiping and the
// event dispinterface _ICDRipingEvents. The host keeps the control invisible, so its drawing and
// OLE control interfaces are not part of it.
#pragma once

#include "win/com.h"
#include "win/comserver.h"

// Callers may bind to the vtable directly, so the order of the methods is part of the interface.
struct ICDRiping : IDispatch {
    virtual HRESULT put_hWndOwner(LONG hWnd) = 0;
    virtual HRESULT SetDRM(LONG bCopyRight) = 0;
    virtual HRESULT SetOption(LONG bCopyRight, LONG nBitrate, BSTR bstrSavePath) = 0;
    virtual HRESULT SetBitrate(LONG nBitrate) = 0;
    virtual HRESULT SetSavePath(BSTR bstrSavePath) = 0;
    virtual HRESULT StopCDRipping() = 0;
    // The path comes back as a newly allocated string that the caller frees.
    virtual HRESULT StartCDRip(LONG nCDRomNum, LONG nTrackNum, BSTR bstrTitle, BSTR bstrAlbum,
                               BSTR bstrArtist, BSTR bstrGenre, BSTR bstrYear, BSTR bstrComment,
                               BSTR bstrGN_TagFileID, BSTR* pVal) = 0;

  protected:
    // Protected, so that nobody deletes an object through the interface; its life ends through
    // Release.
    ~ICDRiping() = default;
};
// StartCDRip is listed twice under 8, so a script reaches it whether it calls it as a method or
// reads it as a property.
TALMO_DECLARE_IID(ICDRiping, "{3E24E843-FD00-41F2-B339-D7D4E81B40A3}")
TALMO_DISPATCH_TABLE(ICDRiping, talmo::com::propPut<&ICDRiping::put_hWndOwner>(1, u"hWndOwner"),
                     talmo::com::method<&ICDRiping::SetDRM>(3, u"SetDRM"),
                     talmo::com::method<&ICDRiping::SetOption>(4, u"SetOption"),
                     talmo::com::method<&ICDRiping::SetBitrate>(5, u"SetBitrate"),
                     talmo::com::method<&ICDRiping::SetSavePath>(6, u"SetSavePath"),
                     talmo::com::method<&ICDRiping::StopCDRipping>(7, u"StopCDRipping"),
                     talmo::com::propGet<&ICDRiping::StartCDRip>(8, u"StartCDRip"),
                     talmo::com::method<&ICDRiping::StartCDRip>(8, u"StartCDRip"))

TALMO_DEFINE_GUID(CLSID_CDRiping, "{A64F73EF-BF3A-4DDE-9172-E11B3F3CEFF6}");
// Has to match the TypeLib value in the registration script.
TALMO_DEFINE_GUID(LIBID_DiscGrabber, "{FD7B222B-D391-410F-AF7F-B91AEC316346}");
TALMO_DEFINE_GUID(DIID__ICDRipingEvents, "{DFA140EC-405A-411A-81D2-7CF7E0AA72FE}");

// Arguments: drive index, track number, percent from 0 to 100.
inline constexpr DISPID DISPID_StateCDRipProgress = 1;
// Arguments: drive index, track number, and the state, 0 finished, 1 failed or 2 stopped.
inline constexpr DISPID DISPID_EndCDRipState = 2;
