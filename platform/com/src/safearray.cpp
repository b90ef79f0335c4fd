// SAFEARRAY: descriptors with a hidden prefix holding the element type, column-order elements,
// lock counts and destruction by the array's own feature flags.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "win/oleauto.h"

namespace {

// Hidden prefix before every descriptor this module allocates: the VARTYPE sits in the 4 bytes
// right before the descriptor (FADF_HAVEVARTYPE), as on Windows.
constexpr std::size_t kPrefix = 16;

std::size_t descriptorBytes(UINT cDims) {
    return sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
}

SAFEARRAY* allocDescriptor(UINT cDims) {
    auto* block = static_cast<unsigned char*>(std::calloc(1, kPrefix + descriptorBytes(cDims)));
    if (!block) return nullptr;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
    psa->cDims = static_cast<USHORT>(cDims);
    return psa;
}

void setVartype(SAFEARRAY* psa, VARTYPE vt) {
    DWORD v = vt;
    std::memcpy(reinterpret_cast<unsigned char*>(psa) - 4, &v, 4);
}

ULONG elementSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
            return 8;
        case VT_BSTR:
        case VT_UNKNOWN:
        case VT_DISPATCH:
        case VT_INT_PTR:
        case VT_UINT_PTR:
            return sizeof(void*);
        case VT_VARIANT:
            return sizeof(VARIANT);
        case VT_DECIMAL:
            return sizeof(DECIMAL);
        default:
            return 0;
    }
}

USHORT featuresFor(VARTYPE vt) {
    switch (vt) {
        case VT_BSTR:
            return FADF_BSTR;
        case VT_UNKNOWN:
            return FADF_UNKNOWN;
        case VT_DISPATCH:
            return FADF_DISPATCH | FADF_HAVEIID;
        case VT_VARIANT:
            return FADF_VARIANT;
        default:
            return 0;
    }
}

// Total element count, or false on overflow.
bool cellCount(const SAFEARRAY* psa, std::size_t* out) {
    std::size_t n = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) {
        std::size_t c = psa->rgsabound[i].cElements;
        if (c && n > std::numeric_limits<std::size_t>::max() / c) return false;
        n *= c;
    }
    *out = n;
    return true;
}

bool dataBytes(const SAFEARRAY* psa, std::size_t* out) {
    std::size_t n;
    if (!cellCount(psa, &n)) return false;
    if (psa->cbElements && n > (std::numeric_limits<std::size_t>::max() / 2) / psa->cbElements)
        return false;
    *out = n * psa->cbElements;
    return true;
}

enum class Kind { Plain, Bstr, Unknown, Variant };

// How elements are owned, by the array's feature flags (checked against the element size so that
// an inconsistent descriptor cannot make us free what is not ours).
Kind kindOf(const SAFEARRAY* psa) {
    if ((psa->fFeatures & FADF_VARIANT) && psa->cbElements == sizeof(VARIANT)) return Kind::Variant;
    if ((psa->fFeatures & FADF_BSTR) && psa->cbElements == sizeof(BSTR)) return Kind::Bstr;
    if ((psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) && psa->cbElements == sizeof(void*))
        return Kind::Unknown;
    return Kind::Plain;
}

void clearElements(SAFEARRAY* psa, unsigned char* data, std::size_t count) {
    switch (kindOf(psa)) {
        case Kind::Plain:
            return;
        case Kind::Bstr:
            for (std::size_t i = 0; i < count; ++i) {
                BSTR* p = reinterpret_cast<BSTR*>(data) + i;
                SysFreeString(*p);
                *p = nullptr;
            }
            return;
        case Kind::Unknown:
            for (std::size_t i = 0; i < count; ++i) {
                IUnknown** p = reinterpret_cast<IUnknown**>(data) + i;
                if (*p) (*p)->Release();
                *p = nullptr;
            }
            return;
        case Kind::Variant:
            for (std::size_t i = 0; i < count; ++i)
                VariantClear(reinterpret_cast<VARIANT*>(data) + i);
            return;
    }
}

// Copies `count` elements into uninitialised (zeroed) target cells.
HRESULT copyElements(const SAFEARRAY* psa, const unsigned char* from, unsigned char* to,
                     std::size_t count) {
    switch (kindOf(psa)) {
        case Kind::Plain:
            std::memcpy(to, from, count * psa->cbElements);
            return S_OK;
        case Kind::Bstr:
            for (std::size_t i = 0; i < count; ++i) {
                BSTR s = reinterpret_cast<const BSTR*>(from)[i];
                BSTR c = nullptr;
                if (s) {
                    c = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s));
                    if (!c) return E_OUTOFMEMORY;
                }
                reinterpret_cast<BSTR*>(to)[i] = c;
            }
            return S_OK;
        case Kind::Unknown:
            for (std::size_t i = 0; i < count; ++i) {
                IUnknown* u = reinterpret_cast<IUnknown* const*>(from)[i];
                if (u) u->AddRef();
                reinterpret_cast<IUnknown**>(to)[i] = u;
            }
            return S_OK;
        case Kind::Variant:
            for (std::size_t i = 0; i < count; ++i) {
                VARIANT* d = reinterpret_cast<VARIANT*>(to) + i;
                VariantInit(d);
                HRESULT hr = VariantCopy(d, reinterpret_cast<const VARIANT*>(from) + i);
                if (FAILED(hr)) return hr;
            }
            return S_OK;
    }
    return S_OK;
}

HRESULT allocData(SAFEARRAY* psa) {
    std::size_t bytes;
    if (!dataBytes(psa, &bytes)) return E_OUTOFMEMORY;
    void* data = std::calloc(1, bytes ? bytes : 1);
    if (!data) return E_OUTOFMEMORY;
    psa->pvData = data;
    return S_OK;
}

bool ownsStorage(const SAFEARRAY* psa) {
    return !(psa->fFeatures & (FADF_AUTO | FADF_STATIC | FADF_EMBEDDED));
}

std::atomic_ref<ULONG> locks(SAFEARRAY* psa) {
    return std::atomic_ref<ULONG>(psa->cLocks);
}

}  // namespace

extern "C" {

HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_POINTER;
    *ppsaOut = nullptr;
    if (cDims == 0 || cDims > 0xFFFF) return E_INVALIDARG;
    SAFEARRAY* psa = allocDescriptor(cDims);
    if (!psa) return E_OUTOFMEMORY;
    *ppsaOut = psa;
    return S_OK;
}

HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) {
    ULONG size = elementSize(vt);
    if (!size) return E_INVALIDARG;
    HRESULT hr = SafeArrayAllocDescriptor(cDims, ppsaOut);
    if (FAILED(hr)) return hr;
    (*ppsaOut)->cbElements = size;
    (*ppsaOut)->fFeatures = static_cast<USHORT>(FADF_HAVEVARTYPE | featuresFor(vt));
    setVartype(*ppsaOut, vt);
    return S_OK;
}

HRESULT SafeArrayAllocData(SAFEARRAY* psa) {
    if (!psa || psa->cbElements == 0) return E_INVALIDARG;
    return allocData(psa);
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    if (!rgsabound) return nullptr;
    SAFEARRAY* psa = nullptr;
    if (FAILED(SafeArrayAllocDescriptorEx(vt, cDims, &psa))) return nullptr;
    for (UINT i = 0; i < cDims; ++i)
        psa->rgsabound[i] = rgsabound[cDims - 1 - i];  // stored last dimension first
    if (FAILED(allocData(psa))) {
        SafeArrayDestroyDescriptor(psa);
        return nullptr;
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND b{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &b);
}

HRESULT SafeArrayDestroyData(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    if (psa->pvData) {
        std::size_t n;
        if (cellCount(psa, &n)) clearElements(psa, static_cast<unsigned char*>(psa->pvData), n);
        if (ownsStorage(psa)) {
            std::free(psa->pvData);
            psa->pvData = nullptr;
        }
    }
    return S_OK;
}

HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    if (ownsStorage(psa)) std::free(reinterpret_cast<unsigned char*>(psa) - kPrefix);
    return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    HRESULT hr = SafeArrayDestroyData(psa);
    if (FAILED(hr)) return hr;
    return SafeArrayDestroyDescriptor(psa);
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (locks(psa).fetch_add(1) >= 0xFFFF) {
        locks(psa).fetch_sub(1);
        return E_UNEXPECTED;
    }
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    ULONG cur = locks(psa).load();
    do {
        if (cur == 0) return E_UNEXPECTED;
    } while (!locks(psa).compare_exchange_weak(cur, cur - 1));
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    return SafeArrayUnlock(psa);
}

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
    if (!psa || !rgIndices || !ppvData) return E_INVALIDARG;
    *ppvData = nullptr;
    if (!psa->pvData) return E_INVALIDARG;
    // The first index is dimension 1 (stored last) and varies fastest.
    std::size_t cell = 0, stride = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
        long long off = static_cast<long long>(rgIndices[d]) - b.lLbound;
        if (off < 0 || off >= static_cast<long long>(b.cElements)) return DISP_E_BADINDEX;
        cell += static_cast<std::size_t>(off) * stride;
        stride *= b.cElements;
    }
    *ppvData = static_cast<unsigned char*>(psa->pvData) + cell * psa->cbElements;
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices || !pv) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr)) return hr;
    void* cell;
    hr = SafeArrayPtrOfIndex(psa, rgIndices, &cell);
    if (SUCCEEDED(hr)) {
        auto* out = static_cast<unsigned char*>(pv);
        if (kindOf(psa) == Kind::Variant) std::memset(out, 0, sizeof(VARIANT));
        hr = copyElements(psa, static_cast<unsigned char*>(cell), out, 1);
    }
    SafeArrayUnlock(psa);
    return hr;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr)) return hr;
    void* vcell;
    hr = SafeArrayPtrOfIndex(psa, rgIndices, &vcell);
    if (SUCCEEDED(hr)) {
        auto* cell = static_cast<unsigned char*>(vcell);
        switch (kindOf(psa)) {
            case Kind::Variant:
                hr = pv ? VariantCopy(reinterpret_cast<VARIANT*>(cell), static_cast<VARIANT*>(pv))
                        : E_INVALIDARG;
                break;
            case Kind::Bstr: {  // pv is the BSTR itself
                BSTR s = static_cast<BSTR>(pv), c = nullptr;
                if (s) {
                    c = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s));
                    if (!c) {
                        hr = E_OUTOFMEMORY;
                        break;
                    }
                }
                SysFreeString(*reinterpret_cast<BSTR*>(cell));
                *reinterpret_cast<BSTR*>(cell) = c;
                break;
            }
            case Kind::Unknown: {  // pv is the interface pointer itself
                auto* u = static_cast<IUnknown*>(pv);
                if (u) u->AddRef();
                IUnknown* old = *reinterpret_cast<IUnknown**>(cell);
                *reinterpret_cast<IUnknown**>(cell) = u;
                if (old) old->Release();
                break;
            }
            case Kind::Plain:
                if (!pv)
                    hr = E_INVALIDARG;
                else
                    std::memcpy(cell, pv, psa->cbElements);
                break;
        }
    }
    SafeArrayUnlock(psa);
    return hr;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(static_cast<long long>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) {
    return psa ? psa->cDims : 0;
}

UINT SafeArrayGetElemsize(SAFEARRAY* psa) {
    return psa ? psa->cbElements : 0;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt) return E_INVALIDARG;
    if (psa->fFeatures & FADF_HAVEVARTYPE) {
        DWORD v;
        std::memcpy(&v, reinterpret_cast<unsigned char*>(psa) - 4, 4);
        *pvt = static_cast<VARTYPE>(v);
        return S_OK;
    }
    if (psa->fFeatures & FADF_RECORD)
        *pvt = VT_RECORD;
    else if (psa->fFeatures & FADF_BSTR)
        *pvt = VT_BSTR;
    else if (psa->fFeatures & FADF_UNKNOWN)
        *pvt = VT_UNKNOWN;
    else if (psa->fFeatures & FADF_DISPATCH)
        *pvt = VT_DISPATCH;
    else if (psa->fFeatures & FADF_VARIANT)
        *pvt = VT_VARIANT;
    else
        return E_INVALIDARG;
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!psa) return S_OK;
    SAFEARRAY* n = allocDescriptor(psa->cDims);
    if (!n) return E_OUTOFMEMORY;
    n->fFeatures = static_cast<USHORT>(psa->fFeatures & ~(FADF_AUTO | FADF_STATIC | FADF_EMBEDDED));
    n->cbElements = psa->cbElements;
    std::memcpy(reinterpret_cast<unsigned char*>(n) - kPrefix,
                reinterpret_cast<unsigned char*>(psa) - kPrefix, kPrefix);
    if (!(psa->fFeatures & FADF_HAVEVARTYPE))
        std::memset(reinterpret_cast<unsigned char*>(n) - kPrefix, 0, kPrefix);
    for (USHORT i = 0; i < psa->cDims; ++i)
        n->rgsabound[i] = psa->rgsabound[i];
    if (psa->pvData) {
        HRESULT hr = allocData(n);
        std::size_t count = 0;
        if (SUCCEEDED(hr) && !cellCount(psa, &count)) hr = E_OUTOFMEMORY;
        if (SUCCEEDED(hr))
            hr = copyElements(psa, static_cast<unsigned char*>(psa->pvData),
                              static_cast<unsigned char*>(n->pvData), count);
        if (FAILED(hr)) {
            SafeArrayDestroy(n);
            return hr;
        }
    }
    *ppsaOut = n;
    return S_OK;
}

HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget) {
    if (!psaSource || !psaTarget || psaSource->cDims != psaTarget->cDims ||
        psaSource->cbElements != psaTarget->cbElements || !psaSource->pvData || !psaTarget->pvData)
        return E_INVALIDARG;
    for (USHORT i = 0; i < psaSource->cDims; ++i)
        if (psaSource->rgsabound[i].cElements != psaTarget->rgsabound[i].cElements)
            return E_INVALIDARG;
    std::size_t count;
    if (!cellCount(psaSource, &count)) return E_INVALIDARG;
    clearElements(psaTarget, static_cast<unsigned char*>(psaTarget->pvData), count);
    std::memset(psaTarget->pvData, 0, count * psaTarget->cbElements);
    return copyElements(psaSource, static_cast<unsigned char*>(psaSource->pvData),
                        static_cast<unsigned char*>(psaTarget->pvData), count);
}

HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
    if (!psa || !psaboundNew) return E_INVALIDARG;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    if (psa->fFeatures & FADF_FIXEDSIZE) return E_INVALIDARG;
    if (!ownsStorage(psa)) return E_INVALIDARG;
    // Cells per index of the last dimension (stored first).
    std::size_t inner = 1;
    for (USHORT i = 1; i < psa->cDims; ++i)
        inner *= psa->rgsabound[i].cElements;
    std::size_t oldCells = inner * psa->rgsabound[0].cElements;
    std::size_t newCells = inner * psaboundNew->cElements;
    if (psa->cbElements &&
        newCells > (std::numeric_limits<std::size_t>::max() / 2) / psa->cbElements)
        return E_OUTOFMEMORY;
    auto* data = static_cast<unsigned char*>(psa->pvData);
    if (newCells < oldCells && data)
        clearElements(psa, data + newCells * psa->cbElements, oldCells - newCells);
    std::size_t bytes = newCells * psa->cbElements;
    auto* n = static_cast<unsigned char*>(std::realloc(data, bytes ? bytes : 1));
    if (!n) return E_OUTOFMEMORY;
    if (newCells > oldCells)
        std::memset(n + oldCells * psa->cbElements, 0, (newCells - oldCells) * psa->cbElements);
    psa->pvData = n;
    psa->rgsabound[0] = *psaboundNew;
    return S_OK;
}

}  // extern "C"
