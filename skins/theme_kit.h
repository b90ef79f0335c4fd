// The skin package server's contract: the main program opens a skin archive, unpacks it into a
// folder, reads the skin from there and deletes the folder again.
#pragma once

#include "win/com.h"
#include "win/comserver.h"

// Every method answers S_OK or S_FALSE for its own outcomes; an archive that cannot be read, an
// unpack that left entries out or would not fit on the destination's volume answer E_FAIL with
// error info.
struct IThemeKitObject : IDispatch {
    virtual HRESULT Open(BSTR szPathName) = 0;
    virtual HRESULT DecompressPath(BSTR szPathName) = 0;
    virtual HRESULT Decompress(SHORT Mode) = 0;
    virtual HRESULT SelectFileName(BSTR szSelectFileName) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT DeleteSkinFolder(BSTR szPathName) = 0;

  protected:
    ~IThemeKitObject() = default;
};
TALMO_DECLARE_IID(IThemeKitObject, "{613F530C-FE9B-4944-9A53-3DA79C81EA47}")
TALMO_DISPATCH_TABLE(IThemeKitObject, talmo::com::method<&IThemeKitObject::Open>(1, u"Open"),
                     talmo::com::method<&IThemeKitObject::DecompressPath>(2, u"DecompressPath"),
                     talmo::com::method<&IThemeKitObject::Decompress>(3, u"Decompress"),
                     talmo::com::method<&IThemeKitObject::SelectFileName>(4, u"SelectFileName"),
                     talmo::com::method<&IThemeKitObject::Close>(5, u"Close"),
                     talmo::com::method<&IThemeKitObject::DeleteSkinFolder>(6, u"DeleteSkinFolder"))

TALMO_DEFINE_GUID(CLSID_ThemeKitObject, "{AC2557F0-1C4B-4BD4-8EFA-E3DDF4AD1937}");
TALMO_DEFINE_GUID(LIBID_ThemeKit, "{53E1FD78-313D-42F9-8550-838DF9EF876A}");
