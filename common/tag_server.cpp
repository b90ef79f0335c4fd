#include "common/tag_server.h"

#include <string>

HRESULT createTagServer(PCRegistryUtils& settings, std::u16string_view filePath, void** ppv,
                        IID* iid) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    std::u16string progId, iidText;
    if (!settings.getMetaDataRWPlugin(filePath, progId, iidText)) return REGDB_E_CLASSNOTREG;
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
    if (FAILED(hr)) return hr;
    IID wanted;
    hr = IIDFromString(iidText.c_str(), &wanted);
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, wanted, ppv);
    if (SUCCEEDED(hr) && iid) *iid = wanted;
    return hr;
}
